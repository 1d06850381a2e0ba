qv_gtest(test_base
  ${CMAKE_CURRENT_LIST_DIR}/error_format_test.cpp
)
