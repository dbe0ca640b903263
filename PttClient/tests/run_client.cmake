# make run's script against the real program (offscreen), a test bed of its own and bob; and
# the program's own delegate in the test, on the test's X server, in the place the script runs
# the program, as a newcomer sees it. Its kamailio may draw the focus or list port of the
# tests' kamailio: no call or list test meanwhile. The map module that the delegate loads takes
# the program's symbols from the test, as from the program.
add_executable(test_ptt_run_client test_run_client.cpp ${CMAKE_CURRENT_SOURCE_DIR}/support/desktop_test_main.cpp)
target_link_libraries(test_ptt_run_client PRIVATE pttclient_app ptt_desktop_session_testsupport GTest::gtest
                      GTest::gmock Qt5::Test)
target_include_directories(test_ptt_run_client PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support)
target_compile_definitions(test_ptt_run_client PRIVATE PTT_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                           PTT_BUILD_DIR="${CMAKE_BINARY_DIR}" PTT_SCREENSHOT_DIR="${CMAKE_BINARY_DIR}/screenshots"
                           PTT_MAP_MODULE_PATH="$<TARGET_FILE:ptt_map>" PTT_DESKTOP_NO_NOTIFICATION_SERVER
                           PTT_DESKTOP_AS_THE_PROGRAM)
set_target_properties(test_ptt_run_client PROPERTIES ENABLE_EXPORTS ON)
add_dependencies(test_ptt_run_client ptt_client velk_driver ptt_map)
velk_register_gtest(test_ptt_run_client RESOURCES focus rls)
