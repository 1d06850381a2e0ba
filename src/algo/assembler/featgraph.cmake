target_sources(qv_assembler PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/feature_graph.cpp
  ${CMAKE_CURRENT_LIST_DIR}/feature_graph_softclip.cpp
  ${CMAKE_CURRENT_LIST_DIR}/feature_graph_color.cpp
)
