# Anonymous memory of a registered, idle engine driver against its floor program (the same
# libraries and library set-up, no core), beside baresip's, each a process of its own; then what
# each of many group calls adds. ctest places a few calls; a run by hand places 100.
add_executable(bench_memory_floor bench_memory_floor.cpp)
target_link_libraries(bench_memory_floor PRIVATE razirur_internal)
velk_add_bench(bench_memory SOURCES bench_memory.cpp support/proc_memory.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/../tests/test_session_support.cpp
  LIBS velk_testsupport FIXTURES kamailio)
target_compile_definitions(bench_memory PRIVATE VELK_DRIVER_PATH="$<TARGET_FILE:velk_driver>"
  VELK_FLOOR_PATH="$<TARGET_FILE:bench_memory_floor>")
add_dependencies(bench_memory velk_driver bench_memory_floor)
target_include_directories(bench_memory PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/../tests)
# It registers alice and bob at the shared kamailio and serves calls on the focus port, as the
# tests holding the lock "focus" do.
set_tests_properties(bench_memory PROPERTIES RESOURCE_LOCK focus
  ENVIRONMENT_MODIFICATION "VELK_MEMORY_CALLS=set:5")
