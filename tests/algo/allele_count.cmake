qv_gtest(test_allele_count ${CMAKE_CURRENT_LIST_DIR}/allele_count_test.cpp)
