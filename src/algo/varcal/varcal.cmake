target_sources(qv_varcal PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/gaussian.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mixture_model.cpp
)
# The chunk kernels (quadratic forms, scatter sums) profit from unrolling;
# no reassociation is allowed, so sums keep their order and results their bits.
set_source_files_properties(
  ${CMAKE_CURRENT_LIST_DIR}/gaussian.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mixture_model.cpp
  PROPERTIES COMPILE_OPTIONS "-O3;-ffp-contract=off" SKIP_PRECOMPILE_HEADERS ON)
target_sources(qv_varcal PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/variant_data.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tranche.cpp
  ${CMAKE_CURRENT_LIST_DIR}/recal_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/varcal.cpp
  ${CMAKE_CURRENT_LIST_DIR}/apply_varcal.cpp
)
