qv_gtest(test_numeric NOASAN ${CMAKE_CURRENT_LIST_DIR}/numeric_test.cpp)
