target_sources(qv_pairhmm PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/pairhmm.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pairhmm_engine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pairhmm_batch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pairhmm_models.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pairhmm_sse.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pairhmm_avx.cpp
)
# Kernel files pick their instruction set per function (target attributes);
# the files themselves stay on the baseline so shared inline code is never
# built for a newer processor. No contraction into fused multiply-add: the
# kernels must round every product and sum on its own like the scalar code.
set_source_files_properties(
  ${CMAKE_CURRENT_LIST_DIR}/pairhmm_engine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pairhmm_batch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pairhmm_sse.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pairhmm_avx.cpp
  PROPERTIES COMPILE_OPTIONS "-ffp-contract=off" SKIP_PRECOMPILE_HEADERS ON)
