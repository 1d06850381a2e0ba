target_sources(qv_readdata PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/vcf_writer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vcf_sorter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refseq.cpp
)
