velk_add_fuzz(fuzz_rtcp SOURCES fuzz_rtcp.cpp)
