qv_bench(bench_vcf ${CMAKE_CURRENT_LIST_DIR}/vcf_bench.cpp)
# One process per run, timed by bench/run.sh beside its peer.
add_executable(bench_vcf_tool ${CMAKE_CURRENT_LIST_DIR}/vcf_tool.cpp)
target_link_libraries(bench_vcf_tool PRIVATE ${QV_WHOLE_LIBS} ${QV_SYSTEM_LIBS})
