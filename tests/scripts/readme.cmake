# The README's worked pipelines, run as printed on the realistic quick sets.
qv_e2e(readme_pipelines NOASAN bash ${CMAKE_CURRENT_LIST_DIR}/readme_pipelines.sh)
qv_test_data(readme_pipelines germline30-quick tn-quick)
