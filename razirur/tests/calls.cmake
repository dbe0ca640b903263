velk_add_test(test_sdp SOURCES test_sdp.cpp)
velk_add_test(test_call SOURCES test_call.cpp)
velk_add_test(test_sip_call SOURCES test_sip_call.cpp)
velk_add_test(test_sip_call_sipp SOURCES test_sip_call_sipp.cpp test_sip_support.cpp LABELS threads)
