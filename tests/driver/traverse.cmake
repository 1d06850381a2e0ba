target_sources(driver_test PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/testalgos/traverse_recorder.cpp
)
qv_gtest(test_traverse ${CMAKE_CURRENT_LIST_DIR}/sharder_test.cpp)
qv_e2e(traverse_shards ${CMAKE_SOURCE_DIR}/tests/e2e/traverse_shards.sh)
qv_e2e(traverse_ref ${CMAKE_SOURCE_DIR}/tests/e2e/traverse_ref.sh)

# Every algorithm with output, three ways (threads, shard size, --shard pieces
# merged), outputs and indexes compared. Dozens of driver runs: the sanitizer
# builds leave it out (the paths it drives run there through each
# algorithm's own tests).
qv_e2e(shard_identity NOASAN bash ${CMAKE_SOURCE_DIR}/tests/e2e/shard_identity.sh)
if(NOT QV_SANITIZED)
  set_tests_properties(shard_identity PROPERTIES
    FIXTURES_REQUIRED
      "testdata;testdata_tn;testdata_ctm;testdata_cnv;testdata_varcal;testdata_calls3;testdata_germline30-quick;testdata_germline15-quick;testdata_tn-quick;testdata_sv"
    TIMEOUT 900)
endif()
# The check itself: an algorithm without a row and empty outputs fail it.
qv_e2e(shard_identity_check /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/e2e/shard_identity.py $<TARGET_FILE:driver>
  ${CMAKE_CURRENT_BINARY_DIR}/shard_identity_check --self-test)
