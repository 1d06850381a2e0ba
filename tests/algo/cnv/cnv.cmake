qv_gtest(test_cnv_kernels
  ${CMAKE_CURRENT_LIST_DIR}/order_stats_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/matrix_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/random_variates_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/brent_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/slice_sampler_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/segments_test.cpp
)
