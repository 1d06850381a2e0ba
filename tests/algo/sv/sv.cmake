qv_gtest(test_svsolver_core
  ${CMAKE_CURRENT_LIST_DIR}/breakend_solver_test.cpp
)
