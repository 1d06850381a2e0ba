target_sources(qv_base PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/error_format.cpp
  ${CMAKE_CURRENT_LIST_DIR}/strfmt.cpp
)
