qv_gtest(test_pairhmm
  ${CMAKE_CURRENT_LIST_DIR}/pairhmm_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pairhmm_kernel_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pairhmm_batch_test.cpp)
target_include_directories(test_pairhmm PRIVATE ${CMAKE_SOURCE_DIR}/tests/algo)

# The kernel selection on emulated older processors: no SSE4.1/AVX
# instruction may run where CPUID does not offer it (a SIGILL fails the test).
# Only the kernels such a processor selects run there: the scalar ones are
# compiled for the base instruction set anyway.
find_program(QV_QEMU_X86_64 qemu-x86_64)
if(QV_QEMU_X86_64 AND NOT QV_SANITIZE)
  add_test(NAME pairhmm_isa_nehalem
    COMMAND ${QV_QEMU_X86_64} -cpu Nehalem $<TARGET_FILE:test_pairhmm>
            --gtest_filter=PairHmmIsa.*:PairHmmSelect.*:*PairHmmChunk.*frhsse:*PairHmmKernel.*sse*)
  set_tests_properties(pairhmm_isa_nehalem PROPERTIES
    ENVIRONMENT "QV_EXPECT_ENGINE=frhsse" LABELS "noasan" TIMEOUT 600)
  add_test(NAME pairhmm_isa_core2duo
    COMMAND ${QV_QEMU_X86_64} -cpu core2duo $<TARGET_FILE:test_pairhmm>
            --gtest_filter=PairHmmIsa.*:PairHmmSelect.*)
  set_tests_properties(pairhmm_isa_core2duo PROPERTIES
    ENVIRONMENT "QV_EXPECT_ENGINE=frh" LABELS "noasan" TIMEOUT 600)
endif()
