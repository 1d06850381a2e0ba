qv_gtest(test_index ${CMAKE_CURRENT_LIST_DIR}/index_test.cpp)

# Developer tool: indexes a VCF and answers region queries through the index.
qv_test_tool(index_tool LIBS qv_index qv_net SOURCES ${CMAKE_CURRENT_LIST_DIR}/index_tool.cpp)

qv_e2e(index_feature ${CMAKE_SOURCE_DIR}/tests/e2e/index_feature.sh $<TARGET_FILE:index_tool>)
