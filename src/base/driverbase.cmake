target_sources(qv_base PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/parse.cpp
  ${CMAKE_CURRENT_LIST_DIR}/option_set.cpp
  ${CMAKE_CURRENT_LIST_DIR}/logger.cpp
  ${CMAKE_CURRENT_LIST_DIR}/malloc_tuning.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pread_stream.cpp
)
