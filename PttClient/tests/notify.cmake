# Desktop pieces that need an X server and a session bus of the test program's own: desktop
# notices through dunst, and the map. Their main starts that desktop before the application.
add_library(ptt_desktop_session_testsupport STATIC ${CMAKE_CURRENT_SOURCE_DIR}/support/desktop_session.cpp)
target_link_libraries(ptt_desktop_session_testsupport PUBLIC velk_testsupport)
target_include_directories(ptt_desktop_session_testsupport PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/support)

# ptt_add_desktop_test(NAME SOURCES a.cpp ... [LABELS l ...] [LIBS lib ...] [DEFINITIONS d ...])
function(ptt_add_desktop_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LABELS;LIBS;DEFINITIONS" ${ARGN})
  add_executable(${name} ${T_SOURCES} ${CMAKE_CURRENT_SOURCE_DIR}/support/desktop_test_main.cpp)
  target_link_libraries(${name} PRIVATE pttclient ptt_desktop_session_testsupport GTest::gtest GTest::gmock
                                        Qt5::Test ${T_LIBS})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support)
  target_compile_definitions(${name} PRIVATE PTT_TEST_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/fixtures"
                                             PTT_SCREENSHOT_DIR="${CMAKE_BINARY_DIR}/screenshots"
                                             ${T_DEFINITIONS})
  velk_register_gtest(${name} LABELS ${T_LABELS})
endfunction()

# Not under the thread checker: QtDBus hands each connection to a thread of its own through
# Qt's locks, which the checker cannot see, so every QtDBus program is reported as racing inside
# Qt (measured); the notices' own threads meet only in an atomic and in Qt's queued calls.
ptt_add_desktop_test(test_ptt_desktop_notifications SOURCES test_desktop_notifications.cpp
                     LIBS ptt_services_testsupport)

# The map and its pins on a real display (the map widget cannot run offscreen).
ptt_add_desktop_test(test_ptt_map_view SOURCES test_map_view.cpp LIBS pttclient_map
                     DEFINITIONS PTT_DESKTOP_NO_NOTIFICATION_SERVER)
# What the map does where it cannot run.
ptt_add_test(test_ptt_map_view_offscreen SOURCES test_map_view_offscreen.cpp
             LIBS pttclient_map ptt_services_testsupport)
# The map screen with the contacts' pins.
ptt_add_desktop_test(test_ptt_map_screen SOURCES test_map_screen.cpp LIBS pttclient_map
                     DEFINITIONS PTT_DESKTOP_NO_NOTIFICATION_SERVER)
