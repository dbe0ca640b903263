velk_add_test(test_queries SOURCES test_queries.cpp)
