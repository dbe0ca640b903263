# The test bed's own check: its servers answer real peers as the tests expect.
# sipp registers the test bed's accounts: the test holds them like the call tests do.
velk_add_test(test_testbed SOURCES test_testbed.cpp FIXTURES kamailio RESOURCES focus)
