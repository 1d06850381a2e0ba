target_sources(qv_onco PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/pelwick.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pelwick_detector.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pelwick_phaser.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pelwick_calling.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pelwick_records.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pelwick_finish.cpp
)
