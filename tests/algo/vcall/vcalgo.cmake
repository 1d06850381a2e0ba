target_sources(test_annotator PRIVATE ${CMAKE_CURRENT_LIST_DIR}/vcalgo_test.cpp)
