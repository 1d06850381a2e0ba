qv_gtest(test_net
  ${CMAKE_CURRENT_LIST_DIR}/http_message_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_file_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/aws_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/net_opener_test.cpp
)

# Remote inputs end to end against loopback stand-ins (Python standard library).
qv_e2e(net_http ${CMAKE_SOURCE_DIR}/tests/e2e/net_http.sh $<TARGET_FILE:bam_tool>)
qv_e2e(net_proxy_tls ${CMAKE_SOURCE_DIR}/tests/e2e/net_proxy_tls.sh $<TARGET_FILE:bam_tool>)
qv_e2e(net_s3 ${CMAKE_SOURCE_DIR}/tests/e2e/net_s3.sh $<TARGET_FILE:bam_tool>)
