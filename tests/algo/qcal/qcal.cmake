qv_gtest(test_qcal ${CMAKE_CURRENT_LIST_DIR}/qcal_test.cpp)
