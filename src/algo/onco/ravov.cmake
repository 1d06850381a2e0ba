target_sources(qv_onco PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ravov.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ravov_models.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ravov_pileup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ravov_records.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ravov_scoring.cpp
)
