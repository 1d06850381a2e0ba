target_sources(qv_readproc PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/rna_split.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rna_split_segments.cpp
)
