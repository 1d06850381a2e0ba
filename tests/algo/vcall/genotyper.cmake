# The pileup genotyper end to end. The sanitizer build runs the parts on the
# synthetic inputs only (option errors, given-allele parsing, the pileup and
# indel rules); the normal build also runs the quick calling set.
qv_e2e(genotyper_e2e bash ${CMAKE_SOURCE_DIR}/tests/e2e/genotyper.sh)
if(QV_SANITIZED)
  set_property(TEST genotyper_e2e APPEND PROPERTY ENVIRONMENT "QV_GENOTYPER_FIXTURES_ONLY=1")
else()
  set_tests_properties(genotyper_e2e PROPERTIES FIXTURES_REQUIRED "testdata;calling_quick")
endif()
# The joint genotyper's set-up: option, input and header checks on hand
# GVCFs; header parsing and the task pool, so the sanitizer build runs it.
qv_e2e(joint_caller_e2e bash ${CMAKE_SOURCE_DIR}/tests/e2e/joint_caller.sh)
