velk_add_fuzz(fuzz_sip_uri SOURCES fuzz_sip_uri.cpp)
