qv_bench(bench_pool ${CMAKE_CURRENT_LIST_DIR}/pool_bench.cpp)
