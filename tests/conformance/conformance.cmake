# Public conformance examples read through the system's own readers (test
# names start with "conformance", so `ctest -R conformance` selects them), and
# the replay of saved fuzzing inputs (test fuzz_replay).
qv_gtest(test_conformance ${CMAKE_CURRENT_LIST_DIR}/conformance_test.cpp)

# The fuzz targets compiled without libFuzzer: each entry point is renamed
# after its target and called by fuzz_replay on every saved input of
# tests/data/fuzz-regressions/<target>/ (and the committed seeds), so inputs
# that once crashed a reader run in the ordinary (ASan) test build.
file(GLOB _qv_fuzz_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/fuzz_*.cpp)
set(_qv_fuzz_table "")
foreach(_src ${_qv_fuzz_srcs})
  get_filename_component(_name ${_src} NAME_WE)
  set_source_files_properties(${_src} PROPERTIES COMPILE_DEFINITIONS "LLVMFuzzerTestOneInput=${_name}_entry")
  string(APPEND _qv_fuzz_table "QV_FUZZ_TARGET(${_name})\n")
endforeach()
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/fuzz_replay_targets.inc CONTENT "${_qv_fuzz_table}")
qv_test_tool(fuzz_replay LIBS qv_cram qv_vcf qv_qcal SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_replay.cpp ${_qv_fuzz_srcs})
target_include_directories(fuzz_replay PRIVATE ${CMAKE_CURRENT_BINARY_DIR} ${CMAKE_SOURCE_DIR}/fuzz)
add_test(NAME fuzz_replay
  COMMAND fuzz_replay ${CMAKE_SOURCE_DIR}/tests/data/fuzz-regressions ${CMAKE_SOURCE_DIR}/tests/data/fuzz-seeds)
