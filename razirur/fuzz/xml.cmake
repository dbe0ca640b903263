velk_add_fuzz(fuzz_xml_sip SOURCES fuzz_xml_sip.cpp)
velk_add_fuzz(fuzz_xml_xdm SOURCES fuzz_xml_xdm.cpp)
velk_add_fuzz(fuzz_xml_rcs SOURCES fuzz_xml_rcs.cpp)
