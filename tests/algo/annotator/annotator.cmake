qv_gtest(test_annotator ${CMAKE_CURRENT_LIST_DIR}/annotator_test.cpp ${CMAKE_CURRENT_LIST_DIR}/genotype_fields_test.cpp)
