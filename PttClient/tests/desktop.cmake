# The desktop's services behind the platform layer: BlueZ's radio state on a private system bus,
# the media player that headset buttons and media keys reach, on a private session bus.
add_library(ptt_desktop_testsupport STATIC ${CMAKE_CURRENT_SOURCE_DIR}/desktop_support.cpp)
target_link_libraries(ptt_desktop_testsupport PUBLIC ptt_services_testsupport velk_testsupport Qt5::Core)
target_include_directories(ptt_desktop_testsupport PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})

ptt_add_test(test_ptt_bluetooth_radio SOURCES test_bluetooth_radio.cpp LIBS ptt_desktop_testsupport)
ptt_add_test(test_ptt_media_remote_commands SOURCES test_media_remote_commands.cpp LIBS ptt_desktop_testsupport)
