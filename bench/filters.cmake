qv_bench(bench_filters ${CMAKE_CURRENT_LIST_DIR}/filters_bench.cpp)
target_include_directories(bench_filters PRIVATE ${CMAKE_SOURCE_DIR}/src)
