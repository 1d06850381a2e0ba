target_sources(qv_readdata PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/genome_index.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linear_index.cpp
  ${CMAKE_CURRENT_LIST_DIR}/interval_tree_index.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tabix.cpp
  ${CMAKE_CURRENT_LIST_DIR}/index_vcf.cpp
)
