velk_add_bench(bench_values SOURCES bench_values.cpp)
