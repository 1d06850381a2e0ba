# Remote inputs: HTTP(S) client with proxies and TLS, AWS SigV4 signing and
# credentials, HTTP and S3 file handles.
target_sources(qv_readdata PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/http_message.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/net_opener.cpp
  ${CMAKE_CURRENT_LIST_DIR}/aws_sigv4.cpp
  ${CMAKE_CURRENT_LIST_DIR}/aws_credentials.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/s3_file.cpp
)
