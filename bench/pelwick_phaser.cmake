# The tumor-normal pattern phaser on one region of 100 records over 32
# haplotypes.
qv_bench(bench_pelwick_phaser ${CMAKE_CURRENT_LIST_DIR}/pelwick_phaser_bench.cpp)
