qv_gtest(test_reads ${CMAKE_CURRENT_LIST_DIR}/reads_test.cpp)
qv_e2e(reads_count NOASAN ${CMAKE_SOURCE_DIR}/tests/e2e/reads_count.sh)
qv_e2e(reads_header ${CMAKE_SOURCE_DIR}/tests/e2e/reads_header.sh)
