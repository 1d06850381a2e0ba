# The tumor-normal caller: option table, annotation names, priors and power.
qv_gtest(test_somatic NOASAN ${CMAKE_CURRENT_LIST_DIR}/somatic_test.cpp ${CMAKE_CURRENT_LIST_DIR}/ravov_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pelwick_test.cpp)
# The engine's kernels on hand-made reads; in the sanitizer build, as the
# PairHMM chunks run on a pool and one of them fails on purpose.
qv_gtest(test_somatic_engine ${CMAKE_CURRENT_LIST_DIR}/somatic_engine_test.cpp)
# End to end on a small generated tumor-normal fixture; the sanitizer build
# runs it too, as it reads and writes files through the whole driver.
qv_e2e(somatic_e2e bash ${CMAKE_SOURCE_DIR}/tests/e2e/somatic_caller.sh)

# The tumor-normal data set the somatic callers are checked on, and its own
# checks (it runs no project binary, so not in the sanitizer build).
# The sanitizer build reads the set the normal build made.
add_test(NAME testdata_tn_generate
  COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/gen-tn-data.sh ${QV_TESTDATA}/somatic tn --quick)
set_tests_properties(testdata_tn_generate PROPERTIES FIXTURES_SETUP testdata_tn LABELS noasan)
if(NOT QV_SANITIZED)
  qv_e2e(tn_data NOASAN bash ${CMAKE_SOURCE_DIR}/tests/e2e/tn_data.sh)
  set_tests_properties(tn_data PROPERTIES FIXTURES_REQUIRED "testdata;testdata_tn")
  # The engine on the quick set: area rows against the truth, identity across
  # threads and chunk sizes, traces. The pooled chunks and the damaged input
  # are in the sanitizer build through test_somatic_engine and somatic_e2e.
  qv_e2e(somatic_engine_e2e NOASAN bash ${CMAKE_SOURCE_DIR}/tests/e2e/somatic_engine.sh)
  set_tests_properties(somatic_engine_e2e PROPERTIES FIXTURES_REQUIRED "testdata;testdata_tn")
endif()

# One sample named as both tumor and normal, refused by every caller of the
# pair (options only: cheap enough for the sanitizer build).
qv_e2e(tn_same_sample bash ${CMAKE_SOURCE_DIR}/tests/e2e/tn_same_sample.sh)
set_tests_properties(tn_same_sample PROPERTIES FIXTURES_REQUIRED "testdata;testdata_tn")

# The calls end to end on the quick set: validity, thread counts and shard
# layouts, accuracy floors, special sites and options. The sanitizer build
# runs its short form.
qv_e2e(somatic_calls_e2e bash ${CMAKE_SOURCE_DIR}/tests/e2e/somatic_calls.sh)
set_tests_properties(somatic_calls_e2e PROPERTIES FIXTURES_REQUIRED "testdata;testdata_tn")

# The combined caller end to end: usage, refusals at both thread counts,
# header and records of the SNV/indel VCF and given variants on the
# tumor-normal set; sharded runs of both detectors joined by the merge modes,
# the solver and the masking on the SV genome. The sanitizer build runs the
# short forms.
qv_e2e(pelwick_e2e bash ${CMAKE_SOURCE_DIR}/tests/e2e/pelwick.sh tn)
set_tests_properties(pelwick_e2e PROPERTIES FIXTURES_REQUIRED "testdata;testdata_tn")
qv_e2e(pelwick_sv_e2e bash ${CMAKE_SOURCE_DIR}/tests/e2e/pelwick.sh sv)
set_tests_properties(pelwick_sv_e2e PROPERTIES FIXTURES_REQUIRED "testdata;testdata_sv")
# Recall inside a tandem repeat where the read-threading assembly leaves only
# the reference: a pair made at test time from a small committed sample, both
# callers at -t 1 and -t 8.
qv_e2e(somatic_recall_e2e bash ${CMAKE_SOURCE_DIR}/tests/e2e/somatic_recall.sh)
