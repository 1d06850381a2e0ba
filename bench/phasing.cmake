qv_bench(bench_phasing ${CMAKE_CURRENT_LIST_DIR}/phasing_bench.cpp)
