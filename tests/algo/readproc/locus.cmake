qv_gtest(test_locus ${CMAKE_CURRENT_LIST_DIR}/locus_test.cpp)
qv_e2e(locus_score_info ${CMAKE_SOURCE_DIR}/tests/e2e/locus_score_info.sh)
