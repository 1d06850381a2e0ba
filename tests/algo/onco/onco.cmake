qv_gtest(test_onco ${CMAKE_CURRENT_LIST_DIR}/contamination_test.cpp ${CMAKE_CURRENT_LIST_DIR}/pelwick_merge_test.cpp)

# The contamination set: a homozygous sample mixed with a second individual.
add_test(NAME testdata_ctm_generate
  COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/gen-tn-data.sh ${QV_TESTDATA}/somatic ctm --quick)
set_tests_properties(testdata_ctm_generate PROPERTIES FIXTURES_SETUP testdata_ctm)
qv_e2e(contamination ${CMAKE_SOURCE_DIR}/tests/e2e/contamination.sh)
qv_test_data(contamination ctm)
