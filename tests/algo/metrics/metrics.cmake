# The read metrics against the peer tool (a Java run over the set): the
# sanitizer builds leave the comparison out, and metrics_edges runs the same
# collectors there.
qv_e2e(metrics_peer NOASAN ${CMAKE_SOURCE_DIR}/tests/e2e/metrics_peer.sh)
qv_e2e(metrics_edges ${CMAKE_SOURCE_DIR}/tests/e2e/metrics_edges.sh)
qv_e2e(metrics_gc ${CMAKE_SOURCE_DIR}/tests/e2e/metrics_gc.sh)
qv_e2e(metrics_hs_edges ${CMAKE_SOURCE_DIR}/tests/e2e/metrics_hs_edges.sh)
qv_e2e(coverage_edges ${CMAKE_SOURCE_DIR}/tests/e2e/coverage_edges.sh)
# The hybrid-selection set (targets, baits, overlapping pairs with marked
# duplicates); its checks run the peer tool and samtools depth over whole
# files, so the sanitizer builds leave them out.
if(NOT QV_SANITIZED)
  qv_testdata_set(hs)
  qv_e2e(metrics_hs NOASAN ${CMAKE_SOURCE_DIR}/tests/e2e/metrics_hs.sh)
  qv_test_data(metrics_hs hs)
  qv_e2e(coverage NOASAN ${CMAKE_SOURCE_DIR}/tests/e2e/coverage.sh)
  qv_test_data(coverage hs)
endif()
qv_e2e(vcmetrics ${CMAKE_SOURCE_DIR}/tests/e2e/vcmetrics.sh)
qv_e2e(vceval ${CMAKE_SOURCE_DIR}/tests/e2e/vceval.sh)
qv_test_data(vcmetrics calls3 deep)
qv_test_data(vceval calls3 deep)
