target_sources(qv_readproc PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/read_writer_algo.cpp
)
