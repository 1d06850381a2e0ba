# Every algorithm that reads the reads, alone and in one pass with others
# (the haplotype caller, the genotyper, the widest read span), over the genome
# and over a target list: the same outputs. Dozens of driver runs: the
# sanitizer builds leave it out (the cache's views run there through the
# reads unit tests).
qv_e2e(one_pass NOASAN bash ${CMAKE_SOURCE_DIR}/tests/e2e/one_pass.sh)
qv_test_data(one_pass germline30-quick tn-quick ctm cnv)
