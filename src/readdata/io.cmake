target_sources(qv_readdata PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/iohandle.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bgzf_handle.cpp
)
