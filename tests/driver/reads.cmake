target_sources(driver_test PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/testalgos/read_counter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/testalgos/region_dump.cpp
)
