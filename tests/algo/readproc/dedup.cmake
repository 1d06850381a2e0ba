qv_gtest(test_dedup ${CMAKE_CURRENT_LIST_DIR}/dedup_test.cpp)
qv_e2e(dedup_basic ${CMAKE_SOURCE_DIR}/tests/e2e/dedup_basic.sh)
