velk_add_bench(bench_sip_receive SOURCES bench_sip_receive.cpp LIBS spdlog::spdlog)
