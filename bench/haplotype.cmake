qv_bench(bench_haplotype ${CMAKE_CURRENT_LIST_DIR}/haplotype_bench.cpp)
