target_sources(qv_tnsv PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/sv_records.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sv_sequences.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sv_printers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sv_fastq.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sv_junctions.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sv_read_pairs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tnsv.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tnsv_evidence.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sv_detect.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sv_realign.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sv_coverage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sv_breakend_pairs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sv_pair_stage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sv_pair_index.cpp
)
