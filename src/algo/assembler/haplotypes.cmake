target_sources(qv_assembler PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/haplotype.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cigar_utils.cpp
  ${CMAKE_CURRENT_LIST_DIR}/trimmer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/haplotype_align.cpp
)
target_sources(qv_assembler PRIVATE ${CMAKE_CURRENT_LIST_DIR}/smith_waterman.cpp ${CMAKE_CURRENT_LIST_DIR}/sw_rows.cpp)
