target_sources(qv_driver PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/driver_main.cpp
)
