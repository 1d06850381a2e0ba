target_sources(driver_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/model_tool.cpp)
