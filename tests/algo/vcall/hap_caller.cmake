# The haplotype caller: option parsers, likelihood rows, tracks, region
# cutting and given-allele trimming as tables; the front half end to end
# (usage, errors, header, merge, traced regions against the planted truth).
target_sources(test_allele_count PRIVATE ${CMAKE_CURRENT_LIST_DIR}/hap_caller_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hap_ref_confidence_test.cpp)
qv_e2e(hap_caller_e2e bash ${CMAKE_SOURCE_DIR}/tests/e2e/hap_caller.sh)
set_tests_properties(hap_caller_e2e PROPERTIES FIXTURES_REQUIRED "testdata;calling_quick")
qv_e2e(hap_gvcf_e2e bash ${CMAKE_SOURCE_DIR}/tests/e2e/hap_gvcf.sh)
set_tests_properties(hap_gvcf_e2e PROPERTIES FIXTURES_REQUIRED "testdata;calling_quick")
