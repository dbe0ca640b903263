velk_add_test(test_connection SOURCES test_connection.cpp LABELS threads FIXTURES kamailio)
