target_sources(test_allele_count PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/activity_profile_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/phaser_test.cpp
)
# Active regions and phasing end to end. The sanitizer build runs the
# phasing tables and the failures only; the normal build also cuts regions
# from the deep set.
qv_e2e(phasing_regions bash ${CMAKE_SOURCE_DIR}/tests/e2e/phasing_regions.sh)
if(QV_SANITIZED)
  set_property(TEST phasing_regions APPEND PROPERTY ENVIRONMENT "QV_PHASING_FIXTURES_ONLY=1")
else()
  qv_test_data(phasing_regions deep)
endif()
