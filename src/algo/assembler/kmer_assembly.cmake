target_sources(qv_assembler PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/read_sequence.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kmer_factory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kmer_graph.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kmer_graph_builder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dangling_recovery.cpp
  ${CMAKE_CURRENT_LIST_DIR}/assembler_base.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kmer_path_graph.cpp
  ${CMAKE_CURRENT_LIST_DIR}/best_haplotypes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/path_haplotypes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hc_assembler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kmer_path_fixup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/read_resample.cpp
  ${CMAKE_CURRENT_LIST_DIR}/haplotype_select.cpp
  ${CMAKE_CURRENT_LIST_DIR}/multi_kmer_assembler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/carried_alleles.cpp
  ${CMAKE_CURRENT_LIST_DIR}/second_assembly.cpp
)
