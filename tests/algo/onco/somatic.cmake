# The tumor-normal caller: option table, annotation names, priors and power.
qv_gtest(test_somatic NOASAN ${CMAKE_CURRENT_LIST_DIR}/somatic_test.cpp)
# End to end on a small generated tumor-normal fixture; the sanitizer build
# runs it too, as it reads and writes files through the whole driver.
qv_e2e(somatic_e2e bash ${CMAKE_SOURCE_DIR}/tests/e2e/somatic_caller.sh)
