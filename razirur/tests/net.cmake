velk_add_test(test_sip_uri SOURCES test_sip_uri.cpp)
velk_add_test(test_net SOURCES test_net.cpp test_net_support.cpp LABELS threads)
velk_add_test(test_net_sipp SOURCES test_net_sipp.cpp test_net_support.cpp LABELS threads)
velk_add_test(test_net_addresses SOURCES test_net_addresses.cpp test_sip_support.cpp LABELS threads)
# Registers alice at the shared kamailio over UDP: it holds the accounts like the call tests do.
velk_add_test(test_sip_udp SOURCES test_sip_udp.cpp test_sip_support.cpp test_net_support.cpp LABELS threads
  FIXTURES kamailio RESOURCES focus)
