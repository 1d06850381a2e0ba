qv_bench(bench_annotator ${CMAKE_CURRENT_LIST_DIR}/annotator_bench.cpp)
