target_sources(qv_readproc PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/mate_info.cpp
  ${CMAKE_CURRENT_LIST_DIR}/locus_collector.cpp
)
