qv_gtest(test_bam
  ${CMAKE_CURRENT_LIST_DIR}/bam_record_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bam_index_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bam_handle_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sam_handle_test.cpp
)

# Developer tool for end-to-end checks of the BAM reader against samtools.
qv_test_tool(bam_tool LIBS qv_bam qv_cram qv_net SOURCES ${CMAKE_CURRENT_LIST_DIR}/bam_tool.cpp)

qv_e2e(bam_reader ${CMAKE_SOURCE_DIR}/tests/e2e/bam_reader.sh $<TARGET_FILE:bam_tool>)
qv_e2e(bam_corrupt ${CMAKE_SOURCE_DIR}/tests/e2e/bam_corrupt.sh $<TARGET_FILE:bam_tool>)
qv_e2e(bam_damaged_runs ${CMAKE_SOURCE_DIR}/tests/e2e/bam_damaged_runs.sh)
