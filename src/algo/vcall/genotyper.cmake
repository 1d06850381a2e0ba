target_sources(qv_vcall PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/base_likelihood_table.cpp
  ${CMAKE_CURRENT_LIST_DIR}/genotyper.cpp
  ${CMAKE_CURRENT_LIST_DIR}/genotyper_given.cpp
  ${CMAKE_CURRENT_LIST_DIR}/genotyper_indel.cpp
)
