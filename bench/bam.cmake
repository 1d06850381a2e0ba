qv_bench(bench_bam ${CMAKE_CURRENT_LIST_DIR}/bam_bench.cpp)
