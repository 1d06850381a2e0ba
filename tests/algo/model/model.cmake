target_sources(driver_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/model_tool.cpp)
qv_gtest(test_model
  ${CMAKE_CURRENT_LIST_DIR}/expression_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/flat_forest_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/model_file_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/train_test.cpp
)
qv_e2e(model_apply bash ${CMAKE_CURRENT_LIST_DIR}/model_apply.sh)
qv_test_data(model_apply calls3)
qv_e2e(model_train bash ${CMAKE_CURRENT_LIST_DIR}/model_train.sh)
qv_test_data(model_train calls3)
