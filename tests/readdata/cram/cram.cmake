qv_gtest(test_cram
  ${CMAKE_CURRENT_LIST_DIR}/cram_tables_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cram_sam_header_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cram_file_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cram_io_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cram_codecs_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cram_ref_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cram_read_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cram_index_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cram_stats_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cram_encode_codecs_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cram_write_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cram_index_helper_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cram_writer_test.cpp
)

# Developer tool for end-to-end checks of the CRAM library.
qv_test_tool(cram_tool LIBS qv_cram SOURCES ${CMAKE_CURRENT_LIST_DIR}/cram_tool.cpp)
qv_e2e(cram_rans_vectors NOASAN ${CMAKE_SOURCE_DIR}/tests/e2e/cram_rans_vectors.sh $<TARGET_FILE:cram_tool>)
qv_e2e(cram_ref_md5 NOASAN ${CMAKE_SOURCE_DIR}/tests/e2e/cram_ref_md5.sh $<TARGET_FILE:cram_tool>)
qv_testdata_set(cram)
set_tests_properties(testdata_cram_generate PROPERTIES ENVIRONMENT "CRAM_TOOL=$<TARGET_FILE:cram_tool>")
qv_e2e(cram_read ${CMAKE_SOURCE_DIR}/tests/e2e/cram_read.sh $<TARGET_FILE:cram_tool>)
qv_test_data(cram_read cram)
qv_e2e(cram_features ${CMAKE_SOURCE_DIR}/tests/e2e/cram_features.sh $<TARGET_FILE:cram_tool>)
qv_e2e(cram_input ${CMAKE_SOURCE_DIR}/tests/e2e/cram_input.sh $<TARGET_FILE:bam_tool> $<TARGET_FILE:cram_tool>)
qv_test_data(cram_input cram)
qv_e2e(cram_write NOASAN ${CMAKE_SOURCE_DIR}/tests/e2e/cram_write.sh $<TARGET_FILE:cram_tool>)
qv_test_data(cram_write cram)
qv_e2e(cram_write_quick ASANONLY ${CMAKE_SOURCE_DIR}/tests/e2e/cram_write.sh $<TARGET_FILE:cram_tool> quick)
qv_test_data(cram_write_quick cram)
qv_e2e(cram_output ${CMAKE_SOURCE_DIR}/tests/e2e/cram_output.sh $<TARGET_FILE:cram_tool>)
