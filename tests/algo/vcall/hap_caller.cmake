# The haplotype caller: option parsers, likelihood rows, tracks, region
# cutting and given-allele trimming as tables; the front half end to end
# (usage, errors, header, merge, traced regions against the planted truth).
target_sources(test_allele_count PRIVATE ${CMAKE_CURRENT_LIST_DIR}/hap_caller_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hap_bam_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hap_given_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hap_ref_confidence_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gvcf_handover_test.cpp)
qv_e2e(hap_caller_e2e bash ${CMAKE_SOURCE_DIR}/tests/e2e/hap_caller.sh)
set_tests_properties(hap_caller_e2e PROPERTIES FIXTURES_REQUIRED "testdata;calling_quick")
# The second haplotype caller: options, variant types, breakends, phasing,
# chimeric reads.
qv_e2e(velkaris_e2e bash ${CMAKE_SOURCE_DIR}/tests/e2e/velkaris.sh)
set_tests_properties(velkaris_e2e PROPERTIES FIXTURES_REQUIRED "testdata;calling_quick")
qv_e2e(hap_gvcf_e2e bash ${CMAKE_SOURCE_DIR}/tests/e2e/hap_gvcf.sh)
set_tests_properties(hap_gvcf_e2e PROPERTIES FIXTURES_REQUIRED "testdata;calling_quick")
# The haplotype BAM and given alleles end to end (the BAM writer's I/O runs
# under the sanitizers in test_allele_count; these take minutes there).
qv_e2e(hap_bam_e2e NOASAN bash ${CMAKE_SOURCE_DIR}/tests/e2e/hap_bam.sh)
qv_e2e(hap_given_e2e NOASAN bash ${CMAKE_SOURCE_DIR}/tests/e2e/hap_given.sh)
if(NOT QV_SANITIZED)
  set_tests_properties(hap_bam_e2e hap_given_e2e PROPERTIES FIXTURES_REQUIRED "testdata;calling_quick")
endif()
# Given alleles, one table for every caller that reads them (a tiny fixture).
qv_e2e(given_table_e2e bash ${CMAKE_SOURCE_DIR}/tests/e2e/given_table.sh)
# Recall where the read-threading assembly leaves only the reference (tandem
# repeats, low depth): a small committed fixture, at -t 1 and -t 8.
qv_e2e(hap_recall_e2e bash ${CMAKE_SOURCE_DIR}/tests/e2e/hap_recall.sh)
