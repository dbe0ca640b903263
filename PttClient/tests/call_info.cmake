# The call information screen over a real group call: alice through the window, bob the
# engine's driver, the PoC test server's focus sending conference information.
ptt_add_test(test_ptt_call_info SOURCES test_call_info.cpp LABELS threads FIXTURES kamailio RESOURCES focus
             LIBS ptt_calls_testsupport)
