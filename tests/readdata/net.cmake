qv_gtest(test_net
  ${CMAKE_CURRENT_LIST_DIR}/http_message_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_file_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/aws_test.cpp
)
