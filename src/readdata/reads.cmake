target_sources(qv_readdata PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/read.cpp
  ${CMAKE_CURRENT_LIST_DIR}/merged_header.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qual_transform.cpp
  ${CMAKE_CURRENT_LIST_DIR}/read_cache.cpp
)
