target_sources(qv_python PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/python_algo.cpp
  ${CMAKE_CURRENT_LIST_DIR}/quorvane_module.cpp
  ${CMAKE_CURRENT_LIST_DIR}/script_children.cpp
  ${CMAKE_CURRENT_LIST_DIR}/script_faults.cpp
  ${CMAKE_CURRENT_LIST_DIR}/script_files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/script_folders.cpp
  ${CMAKE_CURRENT_LIST_DIR}/script_process.cpp
  ${CMAKE_CURRENT_LIST_DIR}/script_streams.cpp
  ${CMAKE_CURRENT_LIST_DIR}/script_threads.cpp
)
# The Python the hooks run inside each interpreter lives in .py files of its
# own, so Python's tools read, compile and test it; each is embedded at build
# time as a string constant in a generated header, "algo/python/NAME_py.h"
# declaring pyscript::py::NAME. A change of the .py file configures again.
set(QV_PY_EMBEDDED ${CMAKE_BINARY_DIR}/embedded)
foreach(_py file_io shutil_finder prints_hold prints_release)
  set(_src ${CMAKE_CURRENT_LIST_DIR}/${_py}.py)
  file(READ ${_src} QV_PY_TEXT)
  string(FIND "${QV_PY_TEXT}" ")PY\"" _end)
  if(NOT _end EQUAL -1)
    message(FATAL_ERROR "${_src} holds the string's closing delimiter )PY\"")
  endif()
  set(QV_PY_NAME ${_py})
  configure_file(${CMAKE_CURRENT_LIST_DIR}/embedded_py.h.in ${QV_PY_EMBEDDED}/algo/python/${_py}_py.h @ONLY)
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_src})
endforeach()
target_include_directories(qv_python PRIVATE ${QV_PY_EMBEDDED})
# Debian's interpreter, not whichever python3 comes first on PATH: the
# embedded library must be the one its packages were built for.
set(Python3_EXECUTABLE /usr/bin/python3)
find_package(Python3 3.11 EXACT REQUIRED COMPONENTS Interpreter Development.Embed)
target_link_libraries(qv_python PUBLIC Python3::Python)
