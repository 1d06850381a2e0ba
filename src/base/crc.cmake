target_sources(qv_base PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/crc32.cpp
)
