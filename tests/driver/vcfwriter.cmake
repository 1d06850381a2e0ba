target_sources(driver_test PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/testalgos/vcf_emit.cpp
)
qv_e2e(vcfwriter_shards ${CMAKE_SOURCE_DIR}/tests/e2e/vcfwriter_shards.sh)
target_sources(driver_test PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/testalgos/variant_caller.cpp
)
qv_e2e(vcalgo_sites NOASAN ${CMAKE_SOURCE_DIR}/tests/e2e/vcalgo_sites.sh)
qv_e2e(vcalgo_pileup NOASAN ${CMAKE_SOURCE_DIR}/tests/e2e/vcalgo_pileup.sh)
qv_test_data(vcalgo_pileup calls3 deep)
