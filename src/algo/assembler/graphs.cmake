target_sources(qv_assembler PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/seq_graph.cpp
  ${CMAKE_CURRENT_LIST_DIR}/graph_dot.cpp
  ${CMAKE_CURRENT_LIST_DIR}/split_shared_sequence.cpp
  ${CMAKE_CURRENT_LIST_DIR}/seq_graph_simplify.cpp
)
