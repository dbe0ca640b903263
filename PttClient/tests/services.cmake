# The services of the application shell: the engine owner, its event bridge, the settings,
# the location service and the platform pieces under them.
set(PTT_SERVICES_WORK ${CMAKE_CURRENT_BINARY_DIR}/services-work)
add_library(ptt_services_testsupport STATIC ${CMAKE_CURRENT_SOURCE_DIR}/services_support.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/net_peers.cpp)
target_link_libraries(ptt_services_testsupport PUBLIC pttclient_services velk_testsupport GTest::gtest)
target_include_directories(ptt_services_testsupport PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(ptt_services_testsupport PUBLIC PTT_TEST_WORK_DIR="${PTT_SERVICES_WORK}")

# Logging in meets the engine's threads and the command queue in our code. PoC connected opens
# the pre-established session at kamailio's focus port: the focus lock keeps it from reaching
# another test's focus.
ptt_add_test(test_ptt_service_login SOURCES test_ptt_service_login.cpp
             LABELS threads FIXTURES kamailio RESOURCES focus LIBS ptt_services_testsupport)

# Listeners are called on the writing thread, which meets our listener list.
ptt_add_test(test_ptt_settings_service SOURCES test_ptt_settings_service.cpp LABELS threads
             LIBS ptt_services_testsupport)

# The bridge's visits run on engine threads and queue work to the main thread; real calls
# come from the engine's call fixture.
ptt_add_test(test_ptt_service SOURCES test_ptt_service.cpp LABELS threads
             LIBS ptt_services_testsupport velk_call_fixture)

# Runs itself again under `unshare -n` with a dummy link (root); the monitor's announcements
# and the command queue meet in our code.
ptt_add_test(test_ptt_network SOURCES test_ptt_network.cpp LABELS threads LIBS ptt_services_testsupport)

# Then the switch in the program's window, with the location alert the program installs.
ptt_add_test(test_ptt_location SOURCES test_ptt_location.cpp
             LIBS ptt_services_testsupport ptt_shell_testsupport pttclient_app Qt5::Positioning)

ptt_add_test(test_ptt_platform_config SOURCES test_ptt_platform_config.cpp LIBS ptt_services_testsupport)
