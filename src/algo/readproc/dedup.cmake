target_sources(qv_readproc PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/dedup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dedup_engine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dedup_matefix.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dedup_markdup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dedup_metrics.cpp
)
