qv_bench(bench_net ${CMAKE_CURRENT_LIST_DIR}/net_bench.cpp)
