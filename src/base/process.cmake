target_sources(qv_base PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/process_info.cpp
  ${CMAKE_CURRENT_LIST_DIR}/signal_table.cpp
  ${CMAKE_CURRENT_LIST_DIR}/id_set.cpp
)
