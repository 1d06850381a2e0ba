# The benchmark harness must keep working: its quick mode (tiny data set, one
# pair each) runs here; real measurements are never taken in tests.
add_test(NAME bench_quick COMMAND bash ${CMAKE_SOURCE_DIR}/bench/run.sh --quick)
set_tests_properties(bench_quick PROPERTIES
  LABELS noasan
  TIMEOUT 900
  RUN_SERIAL TRUE
  ENVIRONMENT "BUILD_DIR=${CMAKE_BINARY_DIR}")
