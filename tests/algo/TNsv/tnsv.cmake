qv_gtest(test_sv_routines
  ${CMAKE_CURRENT_LIST_DIR}/sv_lines_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sv_evidence_test.cpp
)
