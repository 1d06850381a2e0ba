qv_bench(bench_haplotype_align ${CMAKE_CURRENT_LIST_DIR}/haplotype_align_bench.cpp)
