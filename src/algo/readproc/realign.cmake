target_sources(qv_readproc PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/realigner.cpp
  ${CMAKE_CURRENT_LIST_DIR}/realign_targets.cpp
  ${CMAKE_CURRENT_LIST_DIR}/realign_matefix.cpp
  ${CMAKE_CURRENT_LIST_DIR}/realign_clean.cpp
  ${CMAKE_CURRENT_LIST_DIR}/aligned_read.cpp
  ${CMAKE_CURRENT_LIST_DIR}/realign_consensus.cpp
)
