# Incoming calls end to end. The focus's invitations need only the engine's test driver and
# the test bed, not the program.
add_library(ptt_incoming_testsupport STATIC ${CMAKE_CURRENT_SOURCE_DIR}/incoming_e2e_support.cpp)
target_link_libraries(ptt_incoming_testsupport PUBLIC razirur velk_testsupport velk_call_fixture Qt5::Core)
target_include_directories(ptt_incoming_testsupport PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/razirur/tests)
target_compile_definitions(ptt_incoming_testsupport PUBLIC VELK_DRIVER_PATH="$<TARGET_FILE:velk_driver>")
add_dependencies(ptt_incoming_testsupport velk_driver)

add_executable(test_ptt_incoming_e2e_focus test_incoming_e2e_focus.cpp)
target_link_libraries(test_ptt_incoming_e2e_focus PRIVATE ptt_incoming_testsupport GTest::gtest GTest::gtest_main)
velk_register_gtest(test_ptt_incoming_e2e_focus FIXTURES kamailio RESOURCES focus)

# Incoming calls and message notices with alice in the window of the test: the calls bed
# (kamailio, the focus, bob), dunst on a desktop of the test's own (its main starts Xvfb, the
# session bus and dunst before the application) and the bed's sound server. Not under the
# thread checker: QtDBus (see notify.cmake).
add_executable(test_ptt_incoming_e2e test_incoming_e2e.cpp ${CMAKE_CURRENT_SOURCE_DIR}/support/desktop_test_main.cpp)
target_link_libraries(test_ptt_incoming_e2e PRIVATE ptt_calls_testsupport ptt_incoming_testsupport
                                                    ptt_desktop_session_testsupport GTest::gtest Qt5::Test)
target_include_directories(test_ptt_incoming_e2e PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support)
target_compile_definitions(test_ptt_incoming_e2e PRIVATE PTT_SCREENSHOT_DIR="${CMAKE_BINARY_DIR}/screenshots")
velk_register_gtest(test_ptt_incoming_e2e FIXTURES kamailio RESOURCES focus)
