qv_gtest(test_realign ${CMAKE_CURRENT_LIST_DIR}/realign_test.cpp)
qv_e2e(realigner_basic ${CMAKE_SOURCE_DIR}/tests/e2e/realigner_basic.sh)
if(NOT QV_SANITIZED)
  qv_e2e(realigner_calling NOASAN ${CMAKE_SOURCE_DIR}/tests/e2e/realigner_calling.sh)
  set_tests_properties(realigner_calling PROPERTIES
    FIXTURES_REQUIRED "testdata;calling_quick"
    LABELS noasan
    ENVIRONMENT "QV_DRIVER=$<TARGET_FILE:driver>;QV_CALLING=${QV_TESTDATA}/calling-quick;QV_SRC=${CMAKE_SOURCE_DIR}")
endif()
qv_e2e(realigner_clean NOASAN ${CMAKE_SOURCE_DIR}/tests/e2e/realigner_clean.sh)
