qv_bench(bench_seq_graph ${CMAKE_CURRENT_LIST_DIR}/seq_graph_bench.cpp)
# The read simulation is the graph tests' own.
target_include_directories(bench_seq_graph PRIVATE ${CMAKE_SOURCE_DIR}/tests/algo/assembler)
