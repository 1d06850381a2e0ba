# Every library includes only what it declares (scripts/layer-includes.py), and
# a wrong-way include does not compile.
add_test(NAME layer_includes COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/scripts/layer-includes.py ${CMAKE_SOURCE_DIR}/src)
add_test(NAME layer_wrong_way COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/layers/wrong_way.py ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
