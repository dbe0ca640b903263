# The contact details: the user model and cells over a core of the test program, and the
# details screen driven like a user against the engine, kamailio, the XCAP and PoC test
# servers, with bob (the engine's driver) and a second core on alice's account reading the
# directory back.
# The presence notifications come from another thread to the model.
ptt_add_test(test_ptt_contact_details_model SOURCES test_contact_details_model.cpp LABELS threads
             LIBS ptt_shell_testsupport)
# Alice's window meets the engine's threads; the focus lock as for the calls tab, whose bed
# (with its PoC test server at kamailio's focus port) this shares.
ptt_add_test(test_ptt_contact_details_screen SOURCES test_contact_details_screen.cpp LABELS threads
             FIXTURES kamailio RESOURCES focus LIBS ptt_calls_testsupport CURL::libcurl)
