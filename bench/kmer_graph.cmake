qv_bench(bench_kmer_graph ${CMAKE_CURRENT_LIST_DIR}/kmer_graph_bench.cpp)
