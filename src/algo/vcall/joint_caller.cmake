target_sources(qv_vcall PRIVATE ${CMAKE_CURRENT_LIST_DIR}/joint_caller.cpp ${CMAKE_CURRENT_LIST_DIR}/joint_engine.cpp)
