# Its own main: it also writes the peer's input and prints profile shares.
add_executable(bench_varcal ${CMAKE_CURRENT_LIST_DIR}/varcal_bench.cpp)
target_link_libraries(bench_varcal PRIVATE ${QV_WHOLE_LIBS} benchmark::benchmark ${QV_SYSTEM_LIBS})
