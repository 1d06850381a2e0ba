# The pileup somatic caller end to end on the small tumor-normal fixture:
# messages, outputs, depth tracks against pysam and samtools, thread-count
# identity and merges. It writes and joins files from many threads, so the
# sanitizer build runs it too.
qv_e2e(ravov_e2e bash ${CMAKE_SOURCE_DIR}/tests/e2e/ravov.sh)
