target_sources(qv_driver PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/sharder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/walker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/merger.cpp
  ${CMAKE_CURRENT_LIST_DIR}/traversal.cpp
)
