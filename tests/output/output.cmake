qv_gtest(test_output
  ${CMAKE_CURRENT_LIST_DIR}/index_names_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/crash_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cleanup_registry_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/child_reaper_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/output_file_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/name_walk_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/held_folders_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kept_files_test.cpp
)
# The put-back runs in a crash's signal handler: its object file calls
# nothing that allocates or locks, nor the claim side's helpers.
add_test(NAME keep_put_back_signal_safe
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/output/signal_safe.py
  ${CMAKE_SOURCE_DIR}/src/output/keep_claim_side.h "$<TARGET_OBJECTS:qv_output>")
