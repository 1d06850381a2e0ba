target_sources(qv_readdata PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/cigar_blocks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/read_clip.cpp
  ${CMAKE_CURRENT_LIST_DIR}/trimmed_span.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mate_pairs.cpp
)
