# The Snakemake workflows of workflows/ (scatter by --shard, gather by the
# merge modes) against the same steps run whole, on the realistic quick sets.
# Dozens of driver runs: the sanitizer build leaves it out.
qv_e2e(workflows NOASAN bash ${CMAKE_SOURCE_DIR}/tests/e2e/workflows.sh)
qv_test_data(workflows germline30-quick tn-quick)
