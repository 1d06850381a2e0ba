target_sources(qv_onco PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/contamination.cpp
  ${CMAKE_CURRENT_LIST_DIR}/contamination_model.cpp
  ${CMAKE_CURRENT_LIST_DIR}/known_sites.cpp
)
