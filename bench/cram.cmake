qv_bench(bench_cram_header ${CMAKE_CURRENT_LIST_DIR}/cram_header_bench.cpp)
qv_bench(bench_cram_codec ${CMAKE_CURRENT_LIST_DIR}/cram_codec_bench.cpp)
target_compile_definitions(bench_cram_codec PRIVATE QV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
