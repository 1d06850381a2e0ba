// Prediction over a trained random forest without the training library's
// per-call overhead: every tree's nodes sit in one contiguous array (a split
// node holds its variable, threshold and both children; a leaf its class
// index), a feature row is converted once per record, and a batch of rows
// walks each tree in turn while that tree is in cache.
//
// The votes equal the library's own (`cv::ml::RTrees::getVotes` on the same
// forest node): a missing value (the library's missing marker, NaN at our
// input) takes the forest's per-variable substitute when the node carries
// one ("missing_subst", which every forest the library writes does), else the
// node's default direction (left, once read back); a value equal to the
// threshold goes left, and so does a value at or below the threshold of a
// split written inverted ("gt"), as the library scores it. Forests with
// categorical variables, surrogate splits or a variable subset are not
// flattened (load returns false) and stay with the library.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace cv {
class FileNode;
}
class ForestTextReader;

class FlatForest {
 public:
  // Reads the forest node the library writes (the "my_model" map). False,
  // with the object left empty, when the forest uses anything this evaluator
  // does not cover; throws std::runtime_error on a malformed node.
  bool load(const cv::FileNode& node);
  // The same straight from the YAML text the library writes (the forest
  // under "my_model"), without the library's parser: true with the forest
  // `load` would build from the parsed text. False, with the object left
  // empty, for anything but the library's own layout of a forest `load`
  // flattens (a malformed one too): `load` then judges the text.
  bool loadText(std::string_view text);
  // Same trees, nodes, labels and substitutes.
  bool operator==(const FlatForest& other) const;

  bool empty() const { return roots_.empty(); }
  size_t treeCount() const { return roots_.size(); }
  int featureCount() const { return featureCount_; }
  // The class labels in the library's order (row 0 of its votes).
  const std::vector<int>& classLabels() const { return classLabels_; }

  // Converts a feature row (NaN: missing) into the evaluator's row form: the
  // library's single-precision values, missing ones replaced once here by the
  // variable's substitute. `out` holds featureCount() floats.
  void prepareRow(const double* values, float* out) const;
  // Votes per class (classLabels() order) of one prepared row; `votes` holds
  // classLabels().size() counters, cleared here.
  void votes(const float* row, int32_t* votes) const;
  // How labelVotes walks the trees: the fastest way the processor allows
  // (sixteen rows per vector with AVX-512, else eight with AVX2), at most
  // eight rows per vector, or without vectors. All give the same votes.
  enum class Walk { kFastest, kEightLanes, kScalar };
  // For `count` prepared rows stored one after another, the number of trees
  // voting for the class with label `label` per row. Each tree walks several
  // rows at once, so their node loads overlap.
  void labelVotes(const float* rows, size_t count, int label, int32_t* out, Walk walk = Walk::kFastest) const;
  // The share of trees voting for label 1 of one feature row (NaN: missing);
  // NaN for a forest without trees. Equal to TNModel::probability.
  double probability(const double* values) const;

 private:
  // Eight bytes per node, in pre-order within its tree: a split's left child
  // is the next node, `link` holds the right child's index (relative to the
  // tree's root) in its low 24 bits and the split variable in its top 8. A
  // leaf links to itself with a NaN threshold, so a walk that reached it
  // stays there whatever the value: trees are walked at most their depth in
  // steps without a branch per row and level (a group of rows stops early
  // once all of it sits at leaves). Its class is in leafClass_.
  struct Node {
    float threshold;
    uint32_t link;
  };
  static constexpr uint32_t kIndexMask = 0xffffff;

  class TreeBuilder;
  bool build(const cv::FileNode& node);
  bool readText(std::string_view text);
  void readTrees(ForestTextReader& r, int top, int varCount);
  void readNodes(ForestTextReader& r, int mapIndent, int varCount, int classCount);
  static void readSplit(ForestTextReader& r, int indent, int& var, double& threshold);
  template <bool kDefaultDir>
  uint32_t leaf(uint32_t root, const float* row) const;
  template <bool kDefaultDir>
  void labelVotesScalar(const float* rows, size_t count, const uint8_t* votesFor, int32_t* out) const;
  template <bool kDefaultDir>
  void labelVotesVector(const float* rows, size_t count, const uint8_t* votesFor, int32_t* out) const;
  template <bool kDefaultDir>
  void labelVotesWide(const float* rows, size_t count, const uint8_t* votesFor, int32_t* out) const;

  std::vector<Node> nodes_;
  std::vector<uint8_t> leafClass_;  // per node; a leaf's class index
  std::vector<uint32_t> roots_;
  std::vector<uint32_t> depths_;  // per tree: steps from the root to its deepest leaf
  std::vector<float> substitute_;
  std::vector<int> classLabels_;
  bool hasSubstitute_ = false;
  int featureCount_ = 0;
};
