qv_gtest(test_vcfwriter ${CMAKE_CURRENT_LIST_DIR}/vcfwriter_test.cpp ${CMAKE_CURRENT_LIST_DIR}/vcfsort_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vcf_split_writer_test.cpp)

# Developer tool: sorts or merges VCF files through the external sorter.
qv_test_tool(vcf_sort_tool LIBS qv_vcf SOURCES ${CMAKE_CURRENT_LIST_DIR}/vcf_sort_tool.cpp)
qv_e2e(vcf_sort ${CMAKE_SOURCE_DIR}/tests/e2e/vcf_sort.sh $<TARGET_FILE:vcf_sort_tool>)
qv_e2e(vcf_split NOASAN ${CMAKE_SOURCE_DIR}/tests/e2e/vcf_split.sh)
qv_test_data(vcf_split calls3)
qv_e2e(vcf_long_records ${CMAKE_SOURCE_DIR}/tests/e2e/vcf_long_records.sh $<TARGET_FILE:vcf_sort_tool> $<TARGET_FILE:index_tool>)
