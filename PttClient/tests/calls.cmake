# The calls area: the button behaviours, the calls model and rows over real calls of a core,
# and the calls tab driven like a user against the engine, kamailio and the PoC test server.
ptt_add_test(test_ptt_calls_behaviors SOURCES test_calls_behaviors.cpp LIBS ptt_services_testsupport)
# Real calls on the program's core: its threads meet the model's reads.
ptt_add_test(test_ptt_calls_model SOURCES test_calls_model.cpp LABELS threads
             LIBS ptt_services_testsupport velk_call_fixture)
# The calls tab's bed (the window with alice, bob the engine's driver, kamailio, the XCAP and PoC
# servers, the program's sound server and session bus), for its tests and the benchmarks.
add_library(ptt_calls_testsupport STATIC ${CMAKE_CURRENT_SOURCE_DIR}/calls_window_bed.cpp)
target_link_libraries(ptt_calls_testsupport PUBLIC pttclient ptt_shell_testsupport ptt_audio_testsupport
                                                   ptt_desktop_testsupport velk_call_fixture Qt5::Test)
target_include_directories(ptt_calls_testsupport PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/razirur/tests)
target_compile_definitions(ptt_calls_testsupport PUBLIC VELK_DRIVER_PATH="$<TARGET_FILE:velk_driver>")
add_dependencies(ptt_calls_testsupport velk_driver)

# The calls tab against the engine: alice through the window, bob the engine's driver, the
# PoC test server as the focus at kamailio's focus port (hence the focus lock).
ptt_add_test(test_ptt_calls_screen SOURCES test_calls_screen.cpp LABELS threads FIXTURES kamailio RESOURCES focus
             LIBS ptt_calls_testsupport)
