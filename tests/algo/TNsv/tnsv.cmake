qv_gtest(test_sv_routines
  ${CMAKE_CURRENT_LIST_DIR}/sv_lines_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sv_evidence_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tnsv_extract_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sv_detect_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sv_pairs_test.cpp
)

# Developer tool: one line of each SV record printer, for the standard tools.
qv_test_tool(sv_tool LIBS qv_tnsv SOURCES ${CMAKE_CURRENT_LIST_DIR}/sv_tool.cpp)
qv_e2e(sv_routines_lines NOASAN ${CMAKE_CURRENT_LIST_DIR}/sv_lines_e2e.sh $<TARGET_FILE:sv_tool>)

# The evidence pass end to end on a small tumor/normal fixture, with pysam.
qv_e2e(tnsv_evidence ${CMAKE_SOURCE_DIR}/tests/e2e/tnsv_evidence.sh)

# The evidence pass on the SV test genome (planted somatic and germline joins).
qv_testdata_set(sv)
qv_e2e(tnsv_sv_genome ${CMAKE_SOURCE_DIR}/tests/e2e/tnsv_sv_genome.sh)
qv_test_data(tnsv_sv_genome sv)

# The SV pipeline on stored evidence (driver_test's TestSVCore).
target_sources(driver_test PRIVATE ${CMAKE_SOURCE_DIR}/tests/driver/testalgos/test_sv_core.cpp)
qv_e2e(sv_core_syn ${CMAKE_SOURCE_DIR}/tests/e2e/sv_core_syn.sh)
qv_test_data(sv_core_syn sv)
qv_e2e(sv_core_realign ${CMAKE_SOURCE_DIR}/tests/e2e/sv_core_realign.sh)
qv_test_data(sv_core_realign sv)
qv_e2e(sv_core_pairs ${CMAKE_SOURCE_DIR}/tests/e2e/sv_core_pairs.sh)
qv_test_data(sv_core_pairs sv)

# The combined caller's real aligner child (bwa) stopped with the run, killed,
# missing or failing.
qv_e2e(sv_aligner_child ${CMAKE_SOURCE_DIR}/tests/e2e/sv_aligner_child.sh)
qv_test_data(sv_aligner_child sv)
