# The model-based variant filter: expressions over VCF fields, sealed model
# files and the random forests (OpenCV's ml module; its core comes with it).
target_sources(qv_model PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/expression_parser.cpp
  ${CMAKE_CURRENT_LIST_DIR}/variant_expression.cpp
  ${CMAKE_CURRENT_LIST_DIR}/variant_features.cpp
  ${CMAKE_CURRENT_LIST_DIR}/model_keys.cpp
  ${CMAKE_CURRENT_LIST_DIR}/model_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/flat_forest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/variant_model.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tn_model_apply.cpp
  ${CMAKE_CURRENT_LIST_DIR}/forest_merge.cpp
  ${CMAKE_CURRENT_LIST_DIR}/model_training.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tn_model_train.cpp
)
# Debian's libopencv-ml-dev ships no CMake package file (only the full
# libopencv-dev does): the two libraries are found directly.
find_path(QV_OPENCV_INCLUDE opencv2/ml.hpp PATH_SUFFIXES opencv4 REQUIRED)
find_library(QV_OPENCV_CORE opencv_core REQUIRED)
find_library(QV_OPENCV_ML opencv_ml REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
target_include_directories(qv_model SYSTEM PUBLIC ${QV_OPENCV_INCLUDE})
target_link_libraries(qv_model PUBLIC ${QV_OPENCV_ML} ${QV_OPENCV_CORE} nlohmann_json::nlohmann_json OpenSSL::Crypto ZLIB::ZLIB)
