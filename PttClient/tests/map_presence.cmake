# The map fed by real presence: alice in the window of the test on its own X server, bob the
# engine's driver, kamailio's presence server and the test bed's resource-list server, whose
# port kamailio routes list subscriptions to (hence the rls lock; the bed's PoC server holds
# the focus port). Not under the thread checker: on the desktop session's bus the secret store's
# glib threads, which the checker cannot see into, are reported racing (measured), as for the
# other desktop tests.
add_executable(test_ptt_map_presence test_map_presence.cpp ${CMAKE_CURRENT_SOURCE_DIR}/support/desktop_test_main.cpp)
target_link_libraries(test_ptt_map_presence PRIVATE pttclient pttclient_map ptt_calls_testsupport
                      ptt_desktop_session_testsupport GTest::gtest GTest::gmock Qt5::Test)
target_include_directories(test_ptt_map_presence PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support)
target_compile_definitions(test_ptt_map_presence PRIVATE PTT_TEST_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/fixtures"
                           PTT_SCREENSHOT_DIR="${CMAKE_BINARY_DIR}/screenshots" PTT_DESKTOP_NO_NOTIFICATION_SERVER)
velk_register_gtest(test_ptt_map_presence FIXTURES kamailio RESOURCES focus rls)
