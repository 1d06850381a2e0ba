target_sources(qv_driver PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/driver_main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/driver_run.cpp
  ${CMAKE_CURRENT_LIST_DIR}/driver_options.cpp
  ${CMAKE_CURRENT_LIST_DIR}/processors.cpp
)
