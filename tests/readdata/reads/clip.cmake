qv_gtest(test_clip
  ${CMAKE_CURRENT_LIST_DIR}/cigar_blocks_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/read_clip_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/read_pairing_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clip_property_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pairhmm_readclip_test.cpp
)
