target_sources(qv_python PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/python_algo.cpp
  ${CMAKE_CURRENT_LIST_DIR}/quorvane_module.cpp
  ${CMAKE_CURRENT_LIST_DIR}/script_children.cpp
  ${CMAKE_CURRENT_LIST_DIR}/script_files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/script_folders.cpp
  ${CMAKE_CURRENT_LIST_DIR}/script_process.cpp
  ${CMAKE_CURRENT_LIST_DIR}/script_streams.cpp
)
# Debian's interpreter, not whichever python3 comes first on PATH: the
# embedded library must be the one its packages were built for.
set(Python3_EXECUTABLE /usr/bin/python3)
find_package(Python3 3.11 EXACT REQUIRED COMPONENTS Interpreter Development.Embed)
target_link_libraries(qv_python PUBLIC Python3::Python)
