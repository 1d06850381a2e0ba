# Numeric kernels on their own inputs (no files, no shared state): normal
# build only.
qv_gtest(test_cnv_math NOASAN
  ${CMAKE_CURRENT_LIST_DIR}/order_stats_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/matrix_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/random_variates_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/brent_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/slice_sampler_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/modellers_test.cpp
)
# The kernels that read and write files (segments, het files, panels, count
# tables) also run under the sanitizers.
qv_gtest(test_cnv_kernels
  ${CMAKE_CURRENT_LIST_DIR}/segments_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/panel_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/coverage_files_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/allelic_fraction_test.cpp
)
# The panel tests edit saved files with the HDF5 library itself.
if(TARGET test_cnv_kernels)
  target_include_directories(test_cnv_kernels SYSTEM PRIVATE ${HDF5_INCLUDE_DIRS})
endif()

# Developer subcommand: segments a plain signal file and writes the segment file.
target_sources(driver_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/segment_tool.cpp)
qv_e2e(cnv_segment ${CMAKE_CURRENT_LIST_DIR}/segment_e2e.sh)

# Developer subcommand: saves a seeded panel or loads one.
target_sources(driver_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/panel_tool.cpp)
qv_e2e(cnv_panel_file ${CMAKE_CURRENT_LIST_DIR}/panel_e2e.sh)

# The CNV algorithm on the capture-design set: counts, panel, calls, errors.
qv_testdata_set(cnv)
qv_e2e(cnv_algo ${CMAKE_CURRENT_LIST_DIR}/cnv_e2e.sh)
qv_test_data(cnv_algo cnv)

# TNcnv on the tumor/normal pair: het files, results, errors.
qv_e2e(tncnv_algo ${CMAKE_CURRENT_LIST_DIR}/tncnv_e2e.sh)
qv_test_data(tncnv_algo cnv)
