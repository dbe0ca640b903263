velk_add_bench(bench_xml SOURCES bench_xml.cpp)
