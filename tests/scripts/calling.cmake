# The variant-calling data set of the quick checks (300 kb, 30x, one sample),
# generated once into the build tree; the larger sets are made only by
# bench/calling.sh. These checks run scripts and the standard tools only, so
# the sanitizer builds leave them out.
if(QV_SANITIZED)
  return()
endif()
set(QV_CALLING_QUICK ${QV_TESTDATA}/calling-quick)
add_test(NAME calling_quick_generate
  COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/gen-calling-data.sh ${QV_CALLING_QUICK} --quick)
set_tests_properties(calling_quick_generate PROPERTIES FIXTURES_SETUP calling_quick LABELS noasan)

add_test(NAME calling_data COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/calling_data.sh)
add_test(NAME calling_accuracy COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/calling_accuracy.py)
set_tests_properties(calling_data calling_accuracy PROPERTIES
  FIXTURES_REQUIRED calling_quick
  LABELS noasan
  ENVIRONMENT "QV_SRC=${CMAKE_SOURCE_DIR};QV_CALLING=${QV_CALLING_QUICK}")

# The calling benchmark must keep working: its quick mode runs the peers (and
# our callers once they exist) on the quick set and scores them, no timings.
add_test(NAME bench_calling_quick COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/bench_calling_quick.sh)
set_tests_properties(bench_calling_quick PROPERTIES
  FIXTURES_REQUIRED calling_quick
  LABELS noasan
  TIMEOUT 600
  ENVIRONMENT "QV_SRC=${CMAKE_SOURCE_DIR};BUILD_DIR=${CMAKE_BINARY_DIR};CALLING_QUICK_DIR=${QV_CALLING_QUICK}")
