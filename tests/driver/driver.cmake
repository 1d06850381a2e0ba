target_sources(driver_test PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/testalgos/test_algos.cpp
)
qv_gtest(test_algo_contract ${CMAKE_CURRENT_LIST_DIR}/algo_test.cpp ${CMAKE_CURRENT_LIST_DIR}/file_option_claims_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/processors_test.cpp ${CMAKE_CURRENT_LIST_DIR}/trailing_stretches_test.cpp)
qv_e2e(driver_cli ${CMAKE_SOURCE_DIR}/tests/e2e/driver_cli.sh)
qv_e2e(driver_run ${CMAKE_SOURCE_DIR}/tests/e2e/driver_run.sh)
# The help texts are the same in every build: the normal one compares them.
qv_e2e(algo_help NOASAN ${CMAKE_SOURCE_DIR}/tests/e2e/algo_help.sh)
qv_e2e(driver_crash ${CMAKE_SOURCE_DIR}/tests/e2e/driver_crash.sh)
# The sanitizers report the deliberate null store and abort themselves.
set_tests_properties(driver_crash PROPERTIES LABELS noasan)
qv_e2e(signals ${CMAKE_SOURCE_DIR}/tests/e2e/signals.sh)
# It signals runs over the quick calling set, the tumor-normal set and the
# CRAM set's reads.
set_property(TEST signals APPEND PROPERTY FIXTURES_REQUIRED calling_quick testdata_tn testdata_cram)
# Every signal whose default action ends a process, sent to a CRAM and a BAM
# write, ends it as a stop does: by the signal, with nothing of the run left.
qv_e2e(signals_every bash ${CMAKE_SOURCE_DIR}/tests/e2e/signals_every.sh)
qv_e2e(target_list ${CMAKE_SOURCE_DIR}/tests/e2e/target_list.sh)
qv_e2e(output_safety ${CMAKE_SOURCE_DIR}/tests/e2e/output_safety.sh)
# Its VarCal rows read the generated VarCal set.
qv_test_data(output_safety varcal)
qv_e2e(driver_messages ${CMAKE_SOURCE_DIR}/tests/e2e/driver_messages.sh)
# The install rule: the driver and nothing else. The instrumented build is
# never installed.
qv_e2e(install NOASAN ${CMAKE_SOURCE_DIR}/tests/e2e/install.sh ${CMAKE_BINARY_DIR})
# Outputs that are files the run reads, one input given twice, more threads
# than the system gives: refused at set-up, the user's files untouched.
qv_e2e(input_claims ${CMAKE_SOURCE_DIR}/tests/e2e/input_claims.sh)
# Runs near the memory limit at 1, 16 and 64 threads end with 0 or 1, never
# a crash, and leave no output when refused.
qv_e2e(thread_limits ${CMAKE_SOURCE_DIR}/tests/e2e/thread_limits.sh)
# Inputs that do not fit the reference or each other, refused at set-up.
qv_e2e(input_fit ${CMAKE_SOURCE_DIR}/tests/e2e/input_fit.sh)
qv_test_data(input_fit calls3)
# Region texts against contig names that hold ':', several --interval lists.
qv_e2e(region_names ${CMAKE_SOURCE_DIR}/tests/e2e/region_names.sh)
# How a finished run puts its outputs in place: failures part-way, streams
# and devices, mounts, modes, links, other users, rivals, signals, limits.
qv_e2e(output_commit ${CMAKE_SOURCE_DIR}/tests/e2e/output_commit.sh)
qv_test_data(output_commit calls3)
# The descriptor names in every spelling: prefixes refused (nothing made in
# /dev), appends kept, descriptors the run was not given refused.
qv_e2e(descriptor_names ${CMAKE_SOURCE_DIR}/tests/e2e/descriptor_names.sh)
qv_test_data(descriptor_names calls3)
# Every folder of an output's path under the shared-folder rule (other users'
# links planted among them), one look per name, a script's argument by the
# file it reaches, the working folder changed under a run, names under /proc.
qv_e2e(shared_paths ${CMAKE_SOURCE_DIR}/tests/e2e/shared_paths.sh)
# Every name fixed at set-up as the folder found then: folders renamed under
# a held run, trailing slashes, names past PATH_MAX, a removed working
# folder, one line per refusal, a FIFO replaced after set-up's look, a
# script in a working folder past PATH_MAX.
qv_e2e(held_names ${CMAKE_SOURCE_DIR}/tests/e2e/held_names.sh)
# What holding folders costs in descriptors (a limit too low, room for many
# outputs, what is open at the commit) and the ordinary names scripts and
# programs are given, from a driver that is not dumpable too; a run without
# /proc is refused.
qv_e2e(held_room ${CMAKE_SOURCE_DIR}/tests/e2e/held_room.sh)
qv_test_data(held_room sv)
