qv_gtest(test_io
  ${CMAKE_CURRENT_LIST_DIR}/iohandle_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bgzf_handle_test.cpp
)

# bgzip work-alike: used by the e2e checks and by bench/run.sh, which looks for
# it in tests/readdata of the build tree.
qv_test_tool(qv_bgzip LIBS qv_io SOURCES ${CMAKE_CURRENT_LIST_DIR}/qv_bgzip.cpp)
set_target_properties(qv_bgzip PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/readdata)

qv_e2e(io_bgzf_interop ${CMAKE_CURRENT_LIST_DIR}/io_e2e.sh $<TARGET_FILE:qv_bgzip>)
