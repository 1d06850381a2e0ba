qv_gtest(test_pool
  ${CMAKE_CURRENT_LIST_DIR}/thread_coop_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/thread_reserve_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/profile_test.cpp
)
