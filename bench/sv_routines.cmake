qv_bench(sv_routines_bench ${CMAKE_CURRENT_LIST_DIR}/sv_routines_bench.cpp)
