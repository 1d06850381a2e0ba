# The splitting kernels join the read-processing test executable.
if(TARGET test_dedup)
  target_sources(test_dedup PRIVATE ${CMAKE_CURRENT_LIST_DIR}/rna_split_test.cpp)
endif()
