# The contacts area: the data source and the rows over a real engine, the contacts tab and the
# user list driven like a user against the engine, kamailio and the XCAP test server.
add_library(ptt_contacts_testsupport STATIC ${CMAKE_CURRENT_SOURCE_DIR}/contacts_bed.cpp)
target_link_libraries(ptt_contacts_testsupport PUBLIC pttclient ptt_shell_testsupport ptt_services_testsupport velk_testsupport
                                                      velk_call_fixture Qt5::Test)
target_include_directories(ptt_contacts_testsupport PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/razirur/tests)
target_compile_definitions(ptt_contacts_testsupport PUBLIC VELK_DRIVER_PATH="$<TARGET_FILE:velk_driver>")
add_dependencies(ptt_contacts_testsupport velk_driver)

# Rows and cells over lists of the engine's own values (no server).
ptt_add_test(test_ptt_contact_rows SOURCES test_contact_rows.cpp LIBS ptt_services_testsupport)
# The contacts tab and the user list: the fetches store on the service's command queue while
# the tables read on the main thread. A login opens its pre-established session at kamailio's
# focus port, hence the focus lock.
ptt_add_test(test_ptt_contacts_screen SOURCES test_contacts_screen.cpp LABELS threads FIXTURES kamailio
             RESOURCES focus LIBS ptt_contacts_testsupport)
