target_sources(qv_sv PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/breakend_solver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/svsolver.cpp
)
