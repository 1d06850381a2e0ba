qv_bench(bench_forest ${CMAKE_CURRENT_LIST_DIR}/forest_bench.cpp)
