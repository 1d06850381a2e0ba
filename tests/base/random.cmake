qv_gtest(test_lcg_random ${CMAKE_CURRENT_LIST_DIR}/lcg_random_test.cpp)
