target_sources(qv_onco PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ravov.cpp
)
