qv_gtest(test_numeric ${CMAKE_CURRENT_LIST_DIR}/numeric_test.cpp)
