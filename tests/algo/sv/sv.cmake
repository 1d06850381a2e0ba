qv_gtest(test_svsolver_core
  ${CMAKE_CURRENT_LIST_DIR}/breakend_solver_test.cpp
)

# SVSolver through the driver on planted joins; errors at -t 1 and -t 8.
qv_e2e(svsolver_e2e ${CMAKE_CURRENT_LIST_DIR}/svsolver_e2e.sh)
