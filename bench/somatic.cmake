qv_bench(bench_somatic ${CMAKE_CURRENT_LIST_DIR}/somatic_bench.cpp)
