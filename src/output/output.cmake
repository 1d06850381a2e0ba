target_sources(qv_output PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/crash_handler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stop_thread.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stop_handoff.cpp
  ${CMAKE_CURRENT_LIST_DIR}/signal_setup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/child_reaper.cpp
  ${CMAKE_CURRENT_LIST_DIR}/run_phase.cpp
  ${CMAKE_CURRENT_LIST_DIR}/run_end.cpp
  ${CMAKE_CURRENT_LIST_DIR}/thread_park.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cleanup_registry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/output_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/output_commit.cpp
  ${CMAKE_CURRENT_LIST_DIR}/output_temps.cpp
  ${CMAKE_CURRENT_LIST_DIR}/held_folders.cpp
  ${CMAKE_CURRENT_LIST_DIR}/name_walk.cpp
  ${CMAKE_CURRENT_LIST_DIR}/descriptor_names.cpp
  ${CMAKE_CURRENT_LIST_DIR}/late_claims.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kept_files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/keep_records.cpp
  ${CMAKE_CURRENT_LIST_DIR}/keep_claim_side.cpp
  ${CMAKE_CURRENT_LIST_DIR}/keep_put_back.cpp
  ${CMAKE_CURRENT_LIST_DIR}/keep_watches.cpp
  ${CMAKE_CURRENT_LIST_DIR}/index_names.cpp
  ${CMAKE_CURRENT_LIST_DIR}/commit_locks.cpp
)
# Compiled on its own, never in a unity batch: what the put-back may call
# is what its own includes declare, and its object file is checked for
# calls that allocate or lock (keep_put_back_signal_safe).
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/keep_put_back.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
