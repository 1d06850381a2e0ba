target_sources(qv_qcal PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/qcal_table.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qcal_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qcal_count.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qualcal.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qcal_load.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qcal_apply.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qcal_plot.cpp
)
