velk_add_test(test_http SOURCES test_http.cpp LABELS threads FIXTURES kamailio)
