# The contact details: the user model and cells over a core of the test program, and the
# details screen driven like a user against the engine, kamailio, the XCAP and PoC test
# servers, with bob (the engine's driver) and a second core on alice's account reading the
# directory back.
# The presence notifications come from another thread to the model.
ptt_add_test(test_ptt_contact_details_model SOURCES test_contact_details_model.cpp LABELS threads
             LIBS ptt_shell_testsupport)
