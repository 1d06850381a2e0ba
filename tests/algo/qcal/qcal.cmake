qv_gtest(test_qcal ${CMAKE_CURRENT_LIST_DIR}/qcal_test.cpp)
qv_e2e(qcal_edges ${CMAKE_SOURCE_DIR}/tests/e2e/qcal_edges.sh)
# The simulated recalibration set (two read groups with known error
# profiles), generated once beside the base data; its checks compare whole
# tables and a pysam count, so the sanitizer builds leave them out.
if(NOT QV_SANITIZED)
  add_test(NAME testdata_qcal_generate COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/gen-testdata.sh ${QV_TESTDATA} qcal)
  set_tests_properties(testdata_qcal_generate PROPERTIES FIXTURES_SETUP testdata_qcal FIXTURES_REQUIRED testdata)
  qv_e2e(qcal_table NOASAN ${CMAKE_SOURCE_DIR}/tests/e2e/qcal_table.sh)
  set_tests_properties(qcal_table PROPERTIES FIXTURES_REQUIRED "testdata;testdata_qcal")
endif()
