velk_add_bench(bench_xdm_sync SOURCES bench_xdm_sync.cpp LIBS velk_xdm_testsupport)
target_include_directories(bench_xdm_sync PRIVATE ${PROJECT_SOURCE_DIR}/razirur/tests)
