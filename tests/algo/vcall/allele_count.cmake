target_sources(test_allele_count PRIVATE ${CMAKE_CURRENT_LIST_DIR}/genotyper_table_test.cpp)
