velk_add_test(test_xml SOURCES test_xml_layer.cpp test_xml_builders.cpp test_xml_rcs.cpp test_xml_sip.cpp test_xml_xdm.cpp)
velk_add_test(test_xml_buddy_stream SOURCES test_xml_buddy_stream.cpp)
