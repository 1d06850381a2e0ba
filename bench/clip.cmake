qv_bench(bench_clip ${CMAKE_CURRENT_LIST_DIR}/clip_bench.cpp)
