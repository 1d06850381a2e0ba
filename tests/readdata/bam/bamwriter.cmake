qv_gtest(test_bamwriter ${CMAKE_CURRENT_LIST_DIR}/bam_writer_test.cpp)
