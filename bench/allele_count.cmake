qv_bench(bench_allele_count ${CMAKE_CURRENT_LIST_DIR}/allele_count_bench.cpp)
