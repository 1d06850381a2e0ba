target_sources(driver_test PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/testalgos/traverse_recorder.cpp
)
qv_gtest(test_traverse ${CMAKE_CURRENT_LIST_DIR}/sharder_test.cpp)
qv_e2e(traverse_shards ${CMAKE_SOURCE_DIR}/tests/e2e/traverse_shards.sh)
qv_e2e(traverse_ref ${CMAKE_SOURCE_DIR}/tests/e2e/traverse_ref.sh)
