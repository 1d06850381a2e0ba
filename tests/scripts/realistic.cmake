# The realistic quick sets (gen-realistic-data.sh, through gen-testdata.sh):
# the fixtures testdata_germline30-quick, testdata_germline15-quick and
# testdata_tn-quick, in QV_TESTDATA/realistic/<set>. Their own check runs
# scripts and the standard tools only, so the sanitizer build leaves it out.
qv_testdata_set(germline30-quick)
qv_testdata_set(germline15-quick)
qv_testdata_set(tn-quick)
qv_e2e(realistic_data NOASAN bash ${CMAKE_SOURCE_DIR}/tests/e2e/realistic_data.sh)
qv_test_data(realistic_data germline30-quick tn-quick)
