target_sources(qv_readdata PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/bam_index_builder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sam_header_builder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bam_writer.cpp
)
