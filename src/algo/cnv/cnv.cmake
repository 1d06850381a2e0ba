target_sources(qv_cnv PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/order_stats.cpp
  ${CMAKE_CURRENT_LIST_DIR}/matrix.cpp
  ${CMAKE_CURRENT_LIST_DIR}/random_variates.cpp
  ${CMAKE_CURRENT_LIST_DIR}/brent.cpp
  ${CMAKE_CURRENT_LIST_DIR}/slice_sampler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cnv_debug.cpp
  ${CMAKE_CURRENT_LIST_DIR}/segments.cpp
  ${CMAKE_CURRENT_LIST_DIR}/segment_arcs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stopping_boundary.cpp
  ${CMAKE_CURRENT_LIST_DIR}/segment_prepare.cpp
  ${CMAKE_CURRENT_LIST_DIR}/segment_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/target_weight_matrix.cpp
  ${CMAKE_CURRENT_LIST_DIR}/coverage_qc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/panel_of_normals.cpp
  ${CMAKE_CURRENT_LIST_DIR}/panel_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/coverage_files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cnv.cpp
  ${CMAKE_CURRENT_LIST_DIR}/option_value.cpp
  ${CMAKE_CURRENT_LIST_DIR}/joint_segment.cpp
  ${CMAKE_CURRENT_LIST_DIR}/allelic_fraction.cpp
  ${CMAKE_CURRENT_LIST_DIR}/segment_union.cpp
  ${CMAKE_CURRENT_LIST_DIR}/posterior.cpp
  ${CMAKE_CURRENT_LIST_DIR}/copy_ratio_modeller.cpp
  ${CMAKE_CURRENT_LIST_DIR}/acnv_modeller.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tncnv.cpp
)
# Panels and posteriors are compared bit for bit across machines: no fused
# multiply-add may change a product-and-sum.
set_source_files_properties(
  ${CMAKE_CURRENT_LIST_DIR}/matrix.cpp
  ${CMAKE_CURRENT_LIST_DIR}/order_stats.cpp
  ${CMAKE_CURRENT_LIST_DIR}/random_variates.cpp
  ${CMAKE_CURRENT_LIST_DIR}/brent.cpp
  ${CMAKE_CURRENT_LIST_DIR}/slice_sampler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/segments.cpp
  ${CMAKE_CURRENT_LIST_DIR}/segment_arcs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stopping_boundary.cpp
  ${CMAKE_CURRENT_LIST_DIR}/segment_prepare.cpp
  ${CMAKE_CURRENT_LIST_DIR}/segment_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/target_weight_matrix.cpp
  ${CMAKE_CURRENT_LIST_DIR}/coverage_qc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/panel_of_normals.cpp
  ${CMAKE_CURRENT_LIST_DIR}/panel_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cnv.cpp
  ${CMAKE_CURRENT_LIST_DIR}/joint_segment.cpp
  ${CMAKE_CURRENT_LIST_DIR}/allelic_fraction.cpp
  ${CMAKE_CURRENT_LIST_DIR}/segment_union.cpp
  ${CMAKE_CURRENT_LIST_DIR}/posterior.cpp
  ${CMAKE_CURRENT_LIST_DIR}/copy_ratio_modeller.cpp
  ${CMAKE_CURRENT_LIST_DIR}/acnv_modeller.cpp
  PROPERTIES COMPILE_OPTIONS "-ffp-contract=off" SKIP_PRECOMPILE_HEADERS ON)
# HDF5 stays private to this library: only its panel-file code includes it.
target_include_directories(qv_cnv SYSTEM PRIVATE ${HDF5_INCLUDE_DIRS})
target_compile_definitions(qv_cnv PRIVATE ${HDF5_DEFINITIONS})
