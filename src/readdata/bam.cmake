target_sources(qv_readdata PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/bam_record.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bam_index.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bam_handle.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sam_handle.cpp
)
