# The feature-graph assembler's kernels join the assembler's test executable.
if(TARGET test_assembler_graphs)
  target_sources(test_assembler_graphs PRIVATE ${CMAKE_CURRENT_LIST_DIR}/feature_graph_test.cpp)
endif()
# End to end through the probe; kept in the sanitizer build, as the allele
# walk and the soft-clip slots index by read offsets and positions.
qv_e2e(assembler_featgraph ${CMAKE_SOURCE_DIR}/tests/e2e/asm_featgraph.sh)
qv_test_data(assembler_featgraph asm)
# A soft-clipped insertion through all three assemblers (its own small fixture).
qv_e2e(assembler_clipped_insertion ${CMAKE_SOURCE_DIR}/tests/e2e/asm_clipped_ins.sh)
