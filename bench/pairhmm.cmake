qv_bench(bench_pairhmm ${CMAKE_CURRENT_LIST_DIR}/pairhmm_bench.cpp)
