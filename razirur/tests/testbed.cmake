# The test bed's own check: its servers answer real peers as the tests expect.
velk_add_test(test_testbed SOURCES test_testbed.cpp FIXTURES kamailio)
