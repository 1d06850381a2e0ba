qv_bench(bench_cram_header ${CMAKE_CURRENT_LIST_DIR}/cram_header_bench.cpp)
