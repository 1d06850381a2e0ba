target_sources(qv_readdata PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/fasta.cpp
  ${CMAKE_CURRENT_LIST_DIR}/interval.cpp
)
