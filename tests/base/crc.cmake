qv_gtest(test_crc ${CMAKE_CURRENT_LIST_DIR}/crc_test.cpp)
