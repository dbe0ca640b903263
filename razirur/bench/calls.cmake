# Mouth to ear through two engine drivers, kamailio and the PoC test server; ctest runs a few bursts.
velk_add_bench(bench_mouth_to_ear SOURCES bench_mouth_to_ear.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/../tests/calls_e2e_support.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/../tests/test_session_support.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/../tests/test_codec_speech.cpp
  LIBS velk_testsupport FIXTURES kamailio)
target_compile_definitions(bench_mouth_to_ear PRIVATE VELK_DRIVER_PATH="$<TARGET_FILE:velk_driver>")
add_dependencies(bench_mouth_to_ear velk_driver)
set_tests_properties(bench_mouth_to_ear PROPERTIES RESOURCE_LOCK focus
  ENVIRONMENT_MODIFICATION "VELK_MOUTH_TO_EAR_BURSTS=set:3")
