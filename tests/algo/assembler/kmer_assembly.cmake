target_sources(test_assembler_graphs PRIVATE ${CMAKE_CURRENT_LIST_DIR}/kmer_assembly_test.cpp)
# The second assembly: its gate, the alleles the reads carry, the union.
target_sources(test_assembler_graphs PRIVATE ${CMAKE_CURRENT_LIST_DIR}/second_assembly_test.cpp)
qv_e2e(assembler_kmer_probe NOASAN ${CMAKE_SOURCE_DIR}/tests/e2e/asm_kmer_probe.sh)
qv_test_data(assembler_kmer_probe asm)
# The same code under the sanitizer, on a few regions.
qv_e2e(assembler_kmer_probe_quick ASANONLY ${CMAKE_SOURCE_DIR}/tests/e2e/asm_kmer_probe.sh quick)
qv_test_data(assembler_kmer_probe_quick asm)
target_sources(test_assembler_graphs PRIVATE ${CMAKE_CURRENT_LIST_DIR}/multi_kmer_test.cpp)
qv_e2e(assembler_mk_probe NOASAN ${CMAKE_SOURCE_DIR}/tests/e2e/asm_mk_probe.sh)
qv_test_data(assembler_mk_probe asm)
qv_e2e(assembler_mk_probe_quick ASANONLY ${CMAKE_SOURCE_DIR}/tests/e2e/asm_mk_probe.sh quick)
qv_test_data(assembler_mk_probe_quick asm)
