velk_add_bench(bench_events SOURCES bench_events.cpp)
velk_add_bench(bench_stream_chop SOURCES bench_stream_chop.cpp)
