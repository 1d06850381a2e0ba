# The pileup somatic caller end to end on the small tumor-normal fixture:
# messages, outputs, depth tracks against pysam and samtools, thread-count
# identity and merges. It writes and joins files from many threads, so the
# sanitizer build runs it too.
qv_e2e(ravov_e2e bash ${CMAKE_SOURCE_DIR}/tests/e2e/ravov.sh)
# Its calls on the quick tumor-normal set, scored against the planted truth.
# The scoring walks per-read observation lists, so the sanitizer build runs
# it too (on the data the normal build made).
qv_e2e(ravov_calls bash ${CMAKE_SOURCE_DIR}/tests/e2e/ravov_calls.sh)
set_tests_properties(ravov_calls PROPERTIES FIXTURES_REQUIRED "testdata;testdata_tn")
