qv_gtest(test_assembler_graphs
  ${CMAKE_CURRENT_LIST_DIR}/graph_model_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/graph_dot_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/split_shared_sequence_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/seq_graph_simplify_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/seq_graph_property_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/haplotype_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/trimmer_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/smith_waterman_test.cpp)
target_include_directories(test_assembler_graphs PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_sources(driver_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/assemble_probe.cpp)
qv_e2e(assembler_truth_probe NOASAN ${CMAKE_SOURCE_DIR}/tests/e2e/asm_truth_probe.sh)
