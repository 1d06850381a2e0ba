target_sources(qv_base PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/log10_math.cpp
  ${CMAKE_CURRENT_LIST_DIR}/quality_tables.cpp
)
