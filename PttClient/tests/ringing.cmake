# Incoming calls: the ringing screen over real ringing calls of a core, and the shell's
# incoming calls with their desktop notices against dunst (that one not under the thread
# checker: QtDBus, see notify.cmake, which is read before this file).
ptt_add_test(test_ptt_incoming_call_screen SOURCES test_incoming_call_screen.cpp LABELS threads LIBS velk_call_fixture)
ptt_add_desktop_test(test_ptt_incoming_call_notices SOURCES test_incoming_call_notices.cpp
                     LIBS ptt_services_testsupport velk_call_fixture)
# The program-wide reactions (call-ended notices, the route to the server) with the window.
ptt_add_test(test_ptt_app_notification_handlers SOURCES test_app_notification_handlers.cpp
             LIBS ptt_services_testsupport)
