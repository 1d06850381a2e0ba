qv_e2e(readwriter_basic ${CMAKE_CURRENT_LIST_DIR}/../../e2e/readwriter_basic.sh)
