qv_bench(bench_bgzf ${CMAKE_CURRENT_LIST_DIR}/bgzf_bench.cpp)
