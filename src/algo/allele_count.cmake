target_sources(qv_algo PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/allele_count.cpp
)
