# The shell: log destinations and process signals, the window manager, the login and
# pass-code screens, and the program itself. The log's flusher thread meets the loggers in
# the file sink.
ptt_add_test(test_ptt_logger SOURCES test_logger.cpp LABELS threads)

add_library(ptt_shell_testsupport STATIC ${CMAKE_CURRENT_SOURCE_DIR}/shell_test_support.cpp)
target_link_libraries(ptt_shell_testsupport PUBLIC ptt_services_testsupport pttclient_shell Qt5::Widgets Qt5::Test)
target_include_directories(ptt_shell_testsupport PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(ptt_shell_testsupport PRIVATE PTT_SCREENSHOT_DIR="${CMAKE_BINARY_DIR}/screenshots"
                                                    PTT_SERVICES_WORK_DIR="${PTT_SERVICES_WORK}")

# The screens meet the engine's threads (start-up events, notices from other threads). A login
# that reaches PoC connected opens its pre-established session at kamailio's focus port, so it
# holds the focus lock: another test's focus must not receive it.
ptt_add_test(test_ptt_shell_screens SOURCES test_shell_screens.cpp
             LABELS threads FIXTURES kamailio RESOURCES focus LIBS ptt_shell_testsupport)

# The program's life: its own process under a signal, and its delegate closing the window.
ptt_add_test(test_ptt_client_program SOURCES test_ptt_client_program.cpp
             LABELS threads FIXTURES kamailio RESOURCES focus LIBS ptt_shell_testsupport pttclient_app)
target_compile_definitions(test_ptt_client_program PRIVATE PTT_CLIENT_PATH="$<TARGET_FILE:ptt_client>"
                                                          PTT_MAP_MODULE_PATH="$<TARGET_FILE:ptt_map>")
add_dependencies(test_ptt_client_program ptt_client ptt_map)
# The map module it loads takes the program's symbols from the test, as from the program.
set_target_properties(test_ptt_client_program PROPERTIES ENABLE_EXPORTS ON)
