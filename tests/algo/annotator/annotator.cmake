qv_gtest(test_annotator ${CMAKE_CURRENT_LIST_DIR}/annotator_test.cpp ${CMAKE_CURRENT_LIST_DIR}/genotype_fields_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/standard_annotators_test.cpp ${CMAKE_CURRENT_LIST_DIR}/strand_bias_test.cpp)
target_sources(driver_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/site_offsets_tool.cpp)
qv_e2e(annotator_site_offsets ${CMAKE_CURRENT_LIST_DIR}/site_offsets.sh)
qv_e2e(annotator_values NOASAN ${CMAKE_CURRENT_LIST_DIR}/annotations_e2e.sh)
qv_test_data(annotator_values calls3 deep)
