target_sources(qv_readdata PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/read_filter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/string_set.cpp
  ${CMAKE_CURRENT_LIST_DIR}/read_name_filter.cpp
)
target_link_libraries(qv_readdata PUBLIC lmdb)
