target_sources(qv_vcall PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/activity_profile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/phaser.cpp
)
