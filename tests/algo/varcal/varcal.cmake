qv_gtest(test_varcal
  ${CMAKE_CURRENT_LIST_DIR}/gaussian_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mixture_model_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/variant_data_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/apply_varcal_test.cpp
)
target_sources(driver_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/gmm_tool.cpp)
qv_e2e(varcal_gmm_train ${CMAKE_CURRENT_LIST_DIR}/gmm_train.sh)
qv_e2e(varcal_run NOASAN bash ${CMAKE_CURRENT_LIST_DIR}/varcal_run.sh full)
qv_e2e(varcal_errors bash ${CMAKE_CURRENT_LIST_DIR}/varcal_run.sh errors)
qv_e2e(apply_varcal_run NOASAN bash ${CMAKE_CURRENT_LIST_DIR}/apply_varcal.sh full)
qv_e2e(apply_varcal_errors bash ${CMAKE_CURRENT_LIST_DIR}/apply_varcal.sh errors)
foreach(_t varcal_run varcal_errors apply_varcal_run apply_varcal_errors)
  qv_test_data(${_t} varcal)
endforeach()
