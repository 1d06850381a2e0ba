# The feature-graph assembler's kernels join the assembler's test executable.
if(TARGET test_assembler_graphs)
  target_sources(test_assembler_graphs PRIVATE ${CMAKE_CURRENT_LIST_DIR}/feature_graph_test.cpp)
endif()
