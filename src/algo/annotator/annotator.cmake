target_sources(qv_annotator PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/annotator.cpp
  ${CMAKE_CURRENT_LIST_DIR}/raw_data.cpp
  ${CMAKE_CURRENT_LIST_DIR}/annotation_context.cpp
  ${CMAKE_CURRENT_LIST_DIR}/standard_annotators.cpp
  ${CMAKE_CURRENT_LIST_DIR}/strand_bias.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rank_sum.cpp
)
