target_sources(qv_metrics PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/read_metrics.cpp
  ${CMAKE_CURRENT_LIST_DIR}/alignment_summary.cpp
  ${CMAKE_CURRENT_LIST_DIR}/quality_by_cycle.cpp
  ${CMAKE_CURRENT_LIST_DIR}/quality_distribution.cpp
  ${CMAKE_CURRENT_LIST_DIR}/insert_size.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gc_bias.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hs_metrics.cpp
  ${CMAKE_CURRENT_LIST_DIR}/coverage_metrics.cpp
  ${CMAKE_CURRENT_LIST_DIR}/coverage_engine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/coverage_files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/genotype_class.cpp
  ${CMAKE_CURRENT_LIST_DIR}/collect_vc_metrics.cpp
  ${CMAKE_CURRENT_LIST_DIR}/variant_evaluator.cpp
  ${CMAKE_CURRENT_LIST_DIR}/variant_evaluators.cpp
)
