velk_add_bench(bench_connection SOURCES bench_connection.cpp LIBS velk_testsupport FIXTURES kamailio)
# It registers alice at the shared kamailio, as the tests holding the lock "focus" do.
set_tests_properties(bench_connection PROPERTIES RESOURCE_LOCK focus)
