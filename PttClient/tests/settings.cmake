# The settings area and the screen foundation under it: the table view, behaviours, the
# validator and shake, the settings rows and screens, about and partner.
ptt_add_test(test_ptt_table_view SOURCES test_table_view.cpp test_behaviors.cpp)
add_library(ptt_settings_testsupport STATIC ${CMAKE_CURRENT_SOURCE_DIR}/settings_support.cpp)
target_link_libraries(ptt_settings_testsupport PUBLIC pttclient_settings Qt5::Test)
target_include_directories(ptt_settings_testsupport PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(ptt_settings_testsupport PRIVATE PTT_SCREENSHOT_DIR="${CMAKE_BINARY_DIR}/screenshots")
ptt_add_test(test_ptt_settings_items SOURCES test_settings_items.cpp
             LIBS ptt_settings_testsupport ptt_services_testsupport)
ptt_add_test(test_ptt_settings_screen SOURCES test_settings_screen.cpp LIBS ptt_settings_testsupport)
ptt_add_test(test_ptt_about_partner SOURCES test_about_partner.cpp
             LIBS ptt_settings_testsupport ptt_services_testsupport)
