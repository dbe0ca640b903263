velk_add_test(test_sip_uri SOURCES test_sip_uri.cpp)
velk_add_test(test_net SOURCES test_net.cpp test_net_support.cpp LABELS threads)
velk_add_test(test_net_sipp SOURCES test_net_sipp.cpp test_net_support.cpp LABELS threads)
velk_add_test(test_net_addresses SOURCES test_net_addresses.cpp test_sip_support.cpp LABELS threads)
