# make run's script against the real program (offscreen), a test bed of its own and bob. Its
# kamailio may draw the focus port of the tests' kamailio: no call test meanwhile.
ptt_add_test(test_ptt_run_client SOURCES test_run_client.cpp RESOURCES focus)
target_compile_definitions(test_ptt_run_client PRIVATE PTT_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                                       PTT_BUILD_DIR="${CMAKE_BINARY_DIR}")
add_dependencies(test_ptt_run_client ptt_client velk_driver)
