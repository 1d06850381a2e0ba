qv_bench(bench_vcfwriter ${CMAKE_CURRENT_LIST_DIR}/vcfwriter_bench.cpp)
