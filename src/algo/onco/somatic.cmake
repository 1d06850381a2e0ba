target_sources(qv_onco PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/somatic_power.cpp
  ${CMAKE_CURRENT_LIST_DIR}/somatic_annotators.cpp
  ${CMAKE_CURRENT_LIST_DIR}/somatic_caller.cpp
  ${CMAKE_CURRENT_LIST_DIR}/somatic_detect.cpp
  ${CMAKE_CURRENT_LIST_DIR}/somatic_engine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/somatic_region.cpp
  ${CMAKE_CURRENT_LIST_DIR}/somatic_call.cpp
  ${CMAKE_CURRENT_LIST_DIR}/somatic_stats.cpp
  ${CMAKE_CURRENT_LIST_DIR}/somatic_genotype.cpp
  ${CMAKE_CURRENT_LIST_DIR}/somatic_records.cpp
  ${CMAKE_CURRENT_LIST_DIR}/somatic_annotate.cpp
)
