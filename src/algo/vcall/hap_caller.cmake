target_sources(qv_vcall PRIVATE ${CMAKE_CURRENT_LIST_DIR}/hap_caller.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hap_caller_scan.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hap_caller_region.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hap_caller_call.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hap_caller_realign.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hap_caller_given.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hap_caller_phase.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hap_bam_writer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hap_caller_gvcf.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hap_ref_confidence.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gvcf_handover.cpp)
