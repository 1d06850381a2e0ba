target_sources(qv_algo PRIVATE ${CMAKE_CURRENT_LIST_DIR}/vcalgo.cpp)
