target_sources(qv_base PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/lcg_random.cpp
)
