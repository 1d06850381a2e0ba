qv_bench(bench_ref ${CMAKE_CURRENT_LIST_DIR}/ref_bench.cpp)
