velk_add_test(test_sip_message SOURCES test_sip_message.cpp test_sip_support.cpp)
velk_add_test(test_sip_receive SOURCES test_sip_receive.cpp test_sip_support.cpp test_net_support.cpp LABELS threads)
velk_add_test(test_sip_reg_sipp SOURCES test_sip_reg_sipp.cpp test_sip_support.cpp LABELS threads)
# Registers the test bed's accounts at the shared kamailio: it holds them like the call tests do.
velk_add_test(test_sip_reg_kamailio SOURCES test_sip_reg_kamailio.cpp test_sip_support.cpp LABELS threads FIXTURES kamailio
              RESOURCES focus)
# A flood of requests over UDP from a registrar of the test's own, on its own thread.
velk_add_test(test_sip_overload SOURCES test_sip_overload.cpp test_sip_support.cpp test_net_support.cpp LABELS threads)
