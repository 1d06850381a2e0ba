qv_gtest(test_cram
  ${CMAKE_CURRENT_LIST_DIR}/cram_tables_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cram_sam_header_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cram_file_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cram_io_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cram_codecs_test.cpp
)
