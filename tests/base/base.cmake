qv_gtest(test_base
  ${CMAKE_CURRENT_LIST_DIR}/error_format_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/signal_table_test.cpp
)
