qv_gtest(test_assembler_graphs
  ${CMAKE_CURRENT_LIST_DIR}/graph_model_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/graph_dot_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/split_shared_sequence_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/seq_graph_simplify_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/seq_graph_property_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/haplotype_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/trimmer_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/smith_waterman_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/haplotype_align_test.cpp)
target_include_directories(test_assembler_graphs PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_sources(driver_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/assemble_probe.cpp ${CMAKE_CURRENT_LIST_DIR}/align_probe.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kmer_probe.cpp)
qv_e2e(assembler_truth_probe NOASAN ${CMAKE_SOURCE_DIR}/tests/e2e/asm_truth_probe.sh)
qv_test_data(assembler_truth_probe asm)
# The aligner against an independent implementation of its recurrences and
# against parasail (the full-size runs: bench/smith_waterman.sh).
qv_e2e(assembler_sw_reference NOASAN ${CMAKE_SOURCE_DIR}/tests/e2e/sw_checks.sh 25 2000)
# The profile kernel needs only SSE2: no instruction beyond it may run on
# emulated older processors (a SIGILL fails the test).
find_program(QV_QEMU_X86_64 qemu-x86_64)
if(QV_QEMU_X86_64 AND NOT QV_SANITIZE)
  foreach(_cpu Nehalem core2duo)
    add_test(NAME assembler_sw_isa_${_cpu}
      COMMAND ${QV_QEMU_X86_64} -cpu ${_cpu} $<TARGET_FILE:test_assembler_graphs> --gtest_filter=SmithWaterman.*)
    set_tests_properties(assembler_sw_isa_${_cpu} PROPERTIES ENVIRONMENT "QV_SW_PAIRS=5000" LABELS "noasan" TIMEOUT 600)
  endforeach()
endif()
# The candidate loop end to end (kept in the sanitizer build).
qv_e2e(assembler_hap_candidates ${CMAKE_SOURCE_DIR}/tests/e2e/hap_candidates.sh)
