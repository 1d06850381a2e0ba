qv_bench(bench_vcalgo ${CMAKE_CURRENT_LIST_DIR}/vcalgo_bench.cpp)
