qv_gtest(test_qcal ${CMAKE_CURRENT_LIST_DIR}/qcal_test.cpp ${CMAKE_CURRENT_LIST_DIR}/qcal_apply_test.cpp)
qv_e2e(qcal_edges ${CMAKE_SOURCE_DIR}/tests/e2e/qcal_edges.sh)
qv_e2e(qcal_apply_edges ${CMAKE_SOURCE_DIR}/tests/e2e/qcal_apply_edges.sh)
# The simulated recalibration set (two read groups with known error
# profiles), generated once beside the base data; its checks compare whole
# tables and a pysam count, so the sanitizer builds leave them out.
if(NOT QV_SANITIZED)
  qv_testdata_set(qcal)
  qv_e2e(qcal_table NOASAN ${CMAKE_SOURCE_DIR}/tests/e2e/qcal_table.sh)
  qv_test_data(qcal_table qcal)
  qv_e2e(qcal_apply NOASAN ${CMAKE_SOURCE_DIR}/tests/e2e/qcal_apply.sh)
  qv_test_data(qcal_apply qcal)
endif()
