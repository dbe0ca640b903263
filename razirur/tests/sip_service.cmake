velk_add_test(test_sip_service SOURCES test_sip_service.cpp LABELS threads)
