qv_gtest(test_driverbase
  ${CMAKE_CURRENT_LIST_DIR}/parse_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/option_set_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/logger_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pread_stream_test.cpp
)
