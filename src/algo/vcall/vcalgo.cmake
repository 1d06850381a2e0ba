target_sources(qv_vcall PRIVATE ${CMAKE_CURRENT_LIST_DIR}/vcalgo.cpp)
