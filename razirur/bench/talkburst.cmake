# Floor access time against the floor-control test server; ctest runs a short series.
velk_add_bench(bench_talkburst SOURCES bench_talkburst.cpp ${CMAKE_CURRENT_SOURCE_DIR}/../tests/test_session_support.cpp
  LIBS velk_testsupport)
set_tests_properties(bench_talkburst PROPERTIES ENVIRONMENT_MODIFICATION "VELK_TALKBURST_BURSTS=set:20")
