target_sources(qv_algo PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/algo.cpp
  ${CMAKE_CURRENT_LIST_DIR}/trailing_stretches.cpp
)
