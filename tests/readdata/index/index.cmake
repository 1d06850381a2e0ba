qv_gtest(test_index ${CMAKE_CURRENT_LIST_DIR}/index_test.cpp)

# Developer tool: indexes a VCF and answers region queries through the index.
add_executable(index_tool ${CMAKE_CURRENT_LIST_DIR}/index_tool.cpp)
target_link_libraries(index_tool PRIVATE ${QV_WHOLE_LIBS} ${QV_SYSTEM_LIBS})

qv_e2e(index_feature ${CMAKE_SOURCE_DIR}/tests/e2e/index_feature.sh $<TARGET_FILE:index_tool>)
