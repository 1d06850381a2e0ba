qv_bench(bench_numeric ${CMAKE_CURRENT_LIST_DIR}/numeric_bench.cpp)
