qv_e2e(metrics_peer ${CMAKE_SOURCE_DIR}/tests/e2e/metrics_peer.sh)
qv_e2e(metrics_edges ${CMAKE_SOURCE_DIR}/tests/e2e/metrics_edges.sh)
qv_e2e(metrics_gc ${CMAKE_SOURCE_DIR}/tests/e2e/metrics_gc.sh)
