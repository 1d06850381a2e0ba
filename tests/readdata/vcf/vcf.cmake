qv_gtest(test_vcf
  ${CMAKE_CURRENT_LIST_DIR}/vcf_record_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vcf_header_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vcf_line_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vcf_gq_block_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vcf_file_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vcf_cache_test.cpp
)
