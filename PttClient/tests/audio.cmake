# The audio: the sound-server pieces of the platform, the audio service and its sounds and
# routes, each program with a sound server of its own (pulse_test_server).
set(PTT_SPEECH_SOURCE ${PROJECT_SOURCE_DIR}/razirur/tests/test_codec_speech.cpp)
add_library(ptt_audio_testsupport STATIC ${CMAKE_CURRENT_SOURCE_DIR}/pulse_test_server.cpp ${PTT_SPEECH_SOURCE})
target_link_libraries(ptt_audio_testsupport PUBLIC velk_testsupport Qt5::Core GTest::gtest)
target_include_directories(ptt_audio_testsupport PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}
                                                        ${PROJECT_SOURCE_DIR}/razirur/tests)

# The capture callback (audio I/O thread) and the pull (here the test's thread) meet in the
# ring buffer; the playback callback ends playback under the service's lock.
ptt_add_test(test_ptt_audio_service SOURCES test_audio_service.cpp LABELS threads
             LIBS ptt_audio_testsupport ptt_services_testsupport)

# Event sounds play on their own queue, route changes and interruptions arrive on the audio
# I/O thread and are handled on the service's control thread.
ptt_add_test(test_ptt_audio_sounds_routes SOURCES test_audio_sounds_routes.cpp LABELS threads
             LIBS ptt_audio_testsupport ptt_services_testsupport)

# A real group call: the capture callback, the RTP send thread's pull, the playback pull and
# the floor's engine threads all meet in the audio service. Holds the focus (PoC connected
# opens its session at kamailio's focus port) and bob's account.
ptt_add_test(test_ptt_audio_call SOURCES test_audio_call.cpp LABELS threads FIXTURES kamailio RESOURCES focus
             LIBS ptt_audio_testsupport ptt_services_testsupport velk_call_fixture)
target_compile_definitions(test_ptt_audio_call PRIVATE VELK_DRIVER_PATH="$<TARGET_FILE:velk_driver>")
add_dependencies(test_ptt_audio_call velk_driver)

# Bluetooth routing over BlueZ's stand-in on a private system bus. Not under the thread
# checker: the test itself talks to the bus through Qt's D-Bus thread, whose hand-overs it
# cannot see (as the radio's own test); the audio's threads are checked by the tests above.
ptt_add_test(test_ptt_audio_bluetooth SOURCES test_audio_bluetooth.cpp
             LIBS ptt_audio_testsupport ptt_desktop_testsupport)

# The sound as the user meets it in the window: alice logged in through it, bob the engine's
# driver in a group call with her (the PoC test server as the focus, hence the focus lock), and
# the program's sound server, stopped, started late or interrupted by another stream.
ptt_add_test(test_ptt_audio_window SOURCES test_audio_window.cpp LABELS threads FIXTURES kamailio RESOURCES focus
             LIBS ptt_calls_testsupport)
