target_sources(driver_test PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/testalgos/read_counter.cpp
)
