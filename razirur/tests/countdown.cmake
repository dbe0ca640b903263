velk_add_test(test_countdown SOURCES test_countdown.cpp LABELS threads)
