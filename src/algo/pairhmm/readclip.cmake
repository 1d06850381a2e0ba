target_sources(qv_pairhmm PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/pairhmm_readclip.cpp
)
