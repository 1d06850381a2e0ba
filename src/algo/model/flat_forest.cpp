#include "algo/model/flat_forest.h"

#include <cfloat>
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <stdexcept>
#include <string>

#include <opencv2/core.hpp>

namespace {

[[noreturn]] void malformed(const std::string& what) {
  throw std::runtime_error("Malformed random forest in the model: " + what);
}

// The library's missing-value marker in a feature row.
constexpr float kMissing = FLT_MAX;

void readInts(const cv::FileNode& node, std::vector<int>& out) {
  out.clear();
  if (node.empty()) return;
  for (cv::FileNodeIterator it = node.begin(); it != node.end(); ++it) out.push_back(int(*it));
}

}  // namespace

bool FlatForest::load(const cv::FileNode& model) {
  *this = FlatForest();
  try {
    if (build(model)) return true;
  } catch (...) {
    *this = FlatForest();
    throw;
  }
  *this = FlatForest();
  return false;
}

bool FlatForest::build(const cv::FileNode& model) {
  if (model.empty() || !model.isMap()) malformed("no forest node");
  if (int(model["is_classifier"]) != 1) return false;
  const int varCount = int(model["var_count"]);
  if (varCount <= 0) malformed("no variables");
  if (varCount > 255) return false;
  std::vector<int> list;
  // A variable subset renumbers the columns; leave it to the library.
  readInts(model["var_idx"], list);
  if (!list.empty()) {
    if (int(list.size()) != varCount) return false;
    for (int i = 0; i < varCount; ++i)
      if (list[size_t(i)] != i) return false;
  }
  readInts(model["var_type"], list);
  for (size_t i = 0; i < list.size() && int(i) < varCount; ++i)
    if (list[i] != 0) return false;  // a categorical input variable
  readInts(model["class_labels"], classLabels_);
  if (classLabels_.empty()) malformed("no class labels");
  if (classLabels_.size() > 256) return false;
  const cv::FileNode subst = model["missing_subst"];
  if (!subst.empty()) {
    for (cv::FileNodeIterator it = subst.begin(); it != subst.end(); ++it) substitute_.push_back(float(*it));
    if (int(substitute_.size()) < varCount) malformed("short missing_subst");
    hasSubstitute_ = true;
  }
  const cv::FileNode trees = model["trees"];
  if (trees.empty() || !trees.isSeq()) malformed("no trees");
  const int classCount = int(classLabels_.size());
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (cv::FileNodeIterator t = trees.begin(); t != trees.end(); ++t) {
    const cv::FileNode nodes = (*t)["nodes"];
    if (nodes.empty() || !nodes.isSeq()) malformed("a tree without nodes");
    if (nodes.size() > kIndexMask) return false;
    // Nodes come in pre-order, as stored here: a split node's left subtree
    // follows it, then its right subtree. `open` holds split nodes whose
    // right child is still to come, with their depth.
    std::vector<std::pair<size_t, uint32_t>> open;
    const size_t root = nodes_.size();
    uint32_t depth = 0, deepest = 0;
    for (cv::FileNodeIterator it = nodes.begin(); it != nodes.end(); ++it) {
      const cv::FileNode fn = *it;
      const size_t index = nodes_.size();
      if (index != root) {
        if (open.empty()) malformed("a node after the tree is complete");
        if (index == open.back().first + 1) {
          depth = open.back().second + 1;  // the left child
        } else {
          // The left subtree is complete: this is the innermost open
          // split's right child.
          nodes_[open.back().first].link |= uint32_t(index - root);
          depth = open.back().second + 1;
          open.pop_back();
        }
      }
      deepest = std::max(deepest, depth);
      const cv::FileNode splits = fn["splits"];
      if (splits.empty()) {
        const int cls = int(fn["norm_class_idx"]);
        if (cls < 0 || cls >= classCount) malformed("a class index out of range");
        nodes_.push_back(Node{nan, uint32_t(index - root)});
        leafClass_.push_back(uint8_t(cls));
        continue;
      }
      // Only the primary split decides; surrogates would need the library.
      if (splits.size() != 1) return false;
      const cv::FileNode split = *splits.begin();
      const int var = int(split["var"]);
      if (var < 0 || var >= varCount) malformed("a split variable out of range");
      // The library reads "gt" as an inverted split but scores ordered
      // splits without looking at the inversion: both go left at or below
      // the threshold.
      const cv::FileNode le = split["le"], gt = split["gt"];
      Node node{0.0f, uint32_t(var) << 24};
      if (!le.empty())
        node.threshold = float(le);
      else if (!gt.empty())
        node.threshold = float(gt);
      else
        return false;
      // A NaN threshold would read as a leaf (and no value goes left of it).
      if (std::isnan(node.threshold)) return false;
      nodes_.push_back(node);
      leafClass_.push_back(0);
      open.emplace_back(index, depth);
    }
    if (!open.empty()) malformed("a split node without both children");
    roots_.push_back(uint32_t(root));
    depths_.push_back(deepest);
  }
  featureCount_ = varCount;
  return true;
}

void FlatForest::prepareRow(const double* values, float* out) const {
  for (int i = 0; i < featureCount_; ++i) {
    float v = std::isnan(values[i]) ? kMissing : float(values[i]);
    if (v == kMissing && hasSubstitute_) v = substitute_[size_t(i)];
    out[i] = v;
  }
}

namespace {

// Without substitutes a missing value takes the node's default direction,
// which a forest read back from its node always has as left.
template <bool kDefaultDir>
inline bool goesLeft(float v, float threshold) {
  if constexpr (kDefaultDir) return v <= threshold || (v == kMissing && !std::isnan(threshold));
  return v <= threshold;
}

}  // namespace

template <bool kDefaultDir>
uint32_t FlatForest::leaf(uint32_t t, const float* row) const {
  const Node* tree = nodes_.data() + roots_[t];
  uint32_t i = 0;
  for (uint32_t step = depths_[t]; step > 0; --step) {
    const Node n = tree[i];
    i = goesLeft<kDefaultDir>(row[n.link >> 24], n.threshold) ? i + 1 : n.link & kIndexMask;
  }
  return roots_[t] + i;
}

void FlatForest::votes(const float* row, int32_t* votes) const {
  for (size_t c = 0; c < classLabels_.size(); ++c) votes[c] = 0;
  for (uint32_t t = 0; t < roots_.size(); ++t)
    ++votes[leafClass_[hasSubstitute_ ? leaf<false>(t, row) : leaf<true>(t, row)]];
}

template <bool kDefaultDir>
void FlatForest::labelVotesImpl(const float* rows, size_t count, int label, int32_t* out) const {
  // Rows walk a tree in groups, one level per step for every row of the
  // group, so the loads of different rows are in flight at once rather than
  // one dependent chain at a time.
  constexpr size_t kGroup = 16;
  std::vector<uint8_t> votesFor(classLabels_.size());
  for (size_t c = 0; c < classLabels_.size(); ++c) votesFor[c] = classLabels_[c] == label;
  const size_t stride = size_t(featureCount_);
  for (size_t i = 0; i < count; ++i) out[i] = 0;
  for (uint32_t t = 0; t < roots_.size(); ++t) {
    const Node* tree = nodes_.data() + roots_[t];
    const uint8_t* cls = leafClass_.data() + roots_[t];
    size_t g = 0;
    for (; g + kGroup <= count; g += kGroup) {
      uint32_t at[kGroup] = {};
      const float* group = rows + g * stride;
      for (uint32_t step = depths_[t]; step > 0; --step) {
        for (size_t k = 0; k < kGroup; ++k) {
          const Node n = tree[at[k]];
          at[k] = goesLeft<kDefaultDir>(group[k * stride + (n.link >> 24)], n.threshold) ? at[k] + 1
                                                                                          : n.link & kIndexMask;
        }
      }
      for (size_t k = 0; k < kGroup; ++k) out[g + k] += votesFor[cls[at[k]]];
    }
    for (; g < count; ++g) out[g] += votesFor[leafClass_[leaf<kDefaultDir>(t, rows + g * stride)]];
  }
}

void FlatForest::labelVotes(const float* rows, size_t count, int label, int32_t* out) const {
  if (hasSubstitute_)
    labelVotesImpl<false>(rows, count, label, out);
  else
    labelVotesImpl<true>(rows, count, label, out);
}

double FlatForest::probability(const double* values) const {
  if (roots_.empty()) return std::numeric_limits<double>::quiet_NaN();
  float stack[64];
  std::vector<float> heap;
  float* row = stack;
  if (featureCount_ > 64) {
    heap.resize(size_t(featureCount_));
    row = heap.data();
  }
  prepareRow(values, row);
  int32_t yes = 0;
  for (uint32_t t = 0; t < roots_.size(); ++t) {
    const uint32_t at = hasSubstitute_ ? leaf<false>(t, row) : leaf<true>(t, row);
    yes += classLabels_[leafClass_[at]] == 1;
  }
  return double(yes) / double(roots_.size());
}
