qv_gtest(test_ref
  ${CMAKE_CURRENT_LIST_DIR}/fasta_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/interval_test.cpp
)
