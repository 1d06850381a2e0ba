# The splitting kernels join the read-processing test executable.
if(TARGET test_dedup)
  target_sources(test_dedup PRIVATE ${CMAKE_CURRENT_LIST_DIR}/rna_split_test.cpp)
endif()
# The hand-written fixture, errors and a damaged reference (kept in the
# sanitizer build: record building and reference reads).
qv_e2e(rnasplit_hand ${CMAKE_SOURCE_DIR}/tests/e2e/rnasplit_hand.sh)
# Generated spliced reads on the quick calling reference, checked with
# samtools and pysam.
qv_e2e(rnasplit_generated NOASAN ${CMAKE_SOURCE_DIR}/tests/e2e/rnasplit_generated.sh)
if(TEST rnasplit_generated)
  set_property(TEST rnasplit_generated APPEND PROPERTY FIXTURES_REQUIRED calling_quick)
  set_property(TEST rnasplit_generated APPEND PROPERTY ENVIRONMENT "QV_CALLING=${QV_TESTDATA}/calling-quick")
  set_property(TEST rnasplit_generated APPEND PROPERTY LABELS noasan)
endif()
