target_sources(qv_readdata PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/vcf_record.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vcf_header.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vcf_line.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vcf_cache.cpp
)
