# The calls area: the button behaviours, the calls model and rows over real calls of a core,
# and the calls tab driven like a user against the engine, kamailio and the PoC test server.
ptt_add_test(test_ptt_calls_behaviors SOURCES test_calls_behaviors.cpp LIBS ptt_services_testsupport)
# Real calls on the program's core: its threads meet the model's reads.
ptt_add_test(test_ptt_calls_model SOURCES test_calls_model.cpp LABELS threads
             LIBS ptt_services_testsupport velk_call_fixture)
