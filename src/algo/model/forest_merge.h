// Joins single-tree random-forest texts (OpenCV YAML under "my_model"), in
// slot order, into the text of one forest: the first text's parameter nodes,
// every tree, and "ntrees" (the count), "oob_error" (the mean) and
// "var_importance" (the sum). Pool tasks train one tree each; the merged text
// loads with RTrees::read like a forest trained in one piece.
#pragma once

#include <string>
#include <vector>

namespace cv {
class FileNode;
class FileStorage;
}  // namespace cv

std::string mergeForests(const std::vector<std::string>& texts);
// Deep copy of `node` (its key too when it is a map child) into `fs`.
// `parent` names the sequence the node is an element of (empty for map
// children).
void copyFileNode(const cv::FileNode& node, cv::FileStorage& fs, const std::string& parent);
// Integer, real and string nodes; anything else prints "cannot parse YAML
// object" and writes nothing.
void copyScalarNode(const cv::FileNode& node, cv::FileStorage& fs);
// A matrix node or a sequence of numbers; anything else gives an empty list.
void readFloatList(const cv::FileNode& node, std::vector<float>& out);
