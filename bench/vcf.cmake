qv_bench(bench_vcf ${CMAKE_CURRENT_LIST_DIR}/vcf_bench.cpp)
