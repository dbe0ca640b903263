velk_add_bench(bench_codec SOURCES bench_codec.cpp ${CMAKE_CURRENT_SOURCE_DIR}/../tests/test_codec_speech.cpp)
target_include_directories(bench_codec PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/../tests)
