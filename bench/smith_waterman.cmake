# The aligner peers are linked into this benchmark only, never into driver.
find_library(QV_PARASAIL parasail)
find_library(QV_SSW ssw)
if(QV_PARASAIL AND QV_SSW)
  qv_bench(bench_smith_waterman ${CMAKE_CURRENT_LIST_DIR}/smith_waterman_bench.cpp)
  target_link_libraries(bench_smith_waterman PRIVATE ${QV_PARASAIL} ${QV_SSW})
endif()
