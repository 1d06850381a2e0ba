target_sources(test_allele_count PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/activity_profile_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/phaser_test.cpp
)
