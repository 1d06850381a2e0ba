/*
 * Joins several serialized forests into one YAML text that reads as a single forest. The first
 * text supplies the map's name and its general settings, and the trees of each text are then
 * appended in input order to one shared sequence. Tree count, error and importance are gathered
 * along the way and written after that sequence. Nodes are copied recursively from the parsed
 * input to the output storage, so the trees are never interpreted here.
 */
#include "algo/model/forest_merge.h"

#include <cstdio>
#include <stdexcept>

#include <opencv2/core.hpp>

void copyScalarNode(const cv::FileNode& node, cv::FileStorage& fs) {
  if (node.isInt())
    fs << int(node);
  else if (node.isReal())
    fs << double(node);
  else if (node.isString())
    fs << std::string(node);
  else
    std::fputs("cannot parse YAML object\n", stderr);
}

void copyFileNode(const cv::FileNode& node, cv::FileStorage& fs, const std::string& parent) {
  (void)parent;
  // Sequence elements carry no name. Writing an empty one would add a stray string element, since
  // inside a sequence the storage takes a string as a value.
  const bool named = node.isNamed() && !node.name().empty();
  if (node.isSeq()) {
    if (named) fs << node.name();
    fs << "[";
    for (cv::FileNodeIterator it = node.begin(); it != node.end(); ++it) copyFileNode(*it, fs, node.name());
    fs << "]";
  } else if (node.isMap()) {
    if (named) fs << node.name();
    fs << "{";
    for (cv::FileNodeIterator it = node.begin(); it != node.end(); ++it) copyFileNode(*it, fs, "");
    fs << "}";
  } else {
    if (named) fs << node.name();
    copyScalarNode(node, fs);
  }
}

// Accepts a serialized matrix (a map) or a plain sequence; any other node leaves the list empty.
void readFloatList(const cv::FileNode& node, std::vector<float>& out) {
  out.clear();
  if (node.isMap()) {
    cv::Mat m;
    node >> m;
    if (m.empty()) return;
    m.convertTo(m, CV_32F);
    // One value per row whatever the stored shape: a 1x4 matrix becomes 4x1.
    m = m.reshape(1, int(m.total()));
    for (int i = 0; i < m.rows; ++i) out.push_back(m.at<float>(i, 0));
  } else if (node.isSeq()) {
    for (cv::FileNodeIterator it = node.begin(); it != node.end(); ++it) out.push_back(float(*it));
  }
}

std::string mergeForests(const std::vector<std::string>& texts) {
  if (texts.empty()) throw std::runtime_error("Failed to train model");
  cv::FileStorage out(".yaml", cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
  double errorSum = 0;
  int count = 0;
  std::vector<float> importance, v;
  for (size_t i = 0; i < texts.size(); ++i) {
    cv::FileStorage in(texts[i], cv::FileStorage::READ | cv::FileStorage::MEMORY);
    const cv::FileNode forest = in.getFirstTopLevelNode();
    if (i == 0) {
      out << forest.name() << "{";
      for (cv::FileNodeIterator it = forest.begin(); it != forest.end(); ++it) {
        const cv::FileNode child = *it;
        const std::string name = child.name();
        // Held back because the sequence must also take the other texts' trees.
        if (name == "trees") continue;
        if (name == "ntrees") {
          count += int(child);
        } else if (name == "oob_error") {
          errorSum += float(child);
        } else if (name == "var_importance") {
          readFloatList(child, v);
          importance.insert(importance.end(), v.begin(), v.end());
        } else {
          copyFileNode(child, out, "");
        }
      }
      // Stays open across the remaining iterations, so later trees land in the same sequence.
      out << "trees" << "[";
    } else {
      errorSum += float(forest["oob_error"]);
      const int n = int(forest["ntrees"]);
      count += n;
      readFloatList(forest["var_importance"], v);
      // Zeros stand in where the earlier texts gave fewer values or none.
      if (importance.size() < v.size()) importance.resize(v.size(), 0.0f);
      for (size_t k = 0; k < v.size(); ++k) importance[k] = importance[k] + float(n) * v[k];
    }
    const cv::FileNode trees = forest["trees"];
    for (cv::FileNodeIterator it = trees.begin(); it != trees.end(); ++it) copyFileNode(*it, out, "trees");
    // The nodes read from this storage, so it is released only after its trees are copied.
    in.release();
  }
  out << "]";
  out << "oob_error" << (count ? errorSum / count : 0.0) << "ntrees" << count;
  // Without importance the reader expects no node at all, as a forest
  // trained in one piece writes it.
  if (!importance.empty()) out << "var_importance" << cv::Mat(importance, true);
  out << "}";
  return out.releaseAndGetString();
}
