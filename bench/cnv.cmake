# Its own main: it also writes the peer's input matrix.
add_executable(bench_cnv ${CMAKE_CURRENT_LIST_DIR}/cnv_bench.cpp)
target_link_libraries(bench_cnv PRIVATE ${QV_WHOLE_LIBS} benchmark::benchmark ${QV_SYSTEM_LIBS})

# The panel-of-normals steps on 40 normals x 20 000 targets.
add_executable(bench_cnv_panel ${CMAKE_CURRENT_LIST_DIR}/cnv_panel_bench.cpp)
target_link_libraries(bench_cnv_panel PRIVATE ${QV_WHOLE_LIBS} benchmark::benchmark ${QV_SYSTEM_LIBS})

# The allele-fraction model: prepare, fit and SNP segmentation on 20 000 sites.
add_executable(bench_cnv_allele ${CMAKE_CURRENT_LIST_DIR}/cnv_allele_bench.cpp)
target_link_libraries(bench_cnv_allele PRIVATE ${QV_WHOLE_LIBS} ${QV_SYSTEM_LIBS})

# The MCMC modellers: one fit on 100 segments, 20 000 targets, 20 000 sites.
add_executable(bench_cnv_modeller ${CMAKE_CURRENT_LIST_DIR}/cnv_modeller_bench.cpp)
target_link_libraries(bench_cnv_modeller PRIVATE ${QV_WHOLE_LIBS} ${QV_SYSTEM_LIBS})
