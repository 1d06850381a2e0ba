target_sources(qv_base PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/thread_coop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/thread_reserve.cpp
  ${CMAKE_CURRENT_LIST_DIR}/profile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/signal_stack.cpp
)
