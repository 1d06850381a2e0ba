#include "algo/model/flat_forest.h"

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <stdexcept>
#include <string>
#include <string_view>

#include <opencv2/core.hpp>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

// Appends one tree's nodes as they come in pre-order: a split node's left
// subtree follows it, then its right subtree.
class FlatForest::TreeBuilder {
 public:
  explicit TreeBuilder(FlatForest& forest) : f_(forest), root_(forest.nodes_.size()) {}

  // Places the node about to be added: the next one of a split whose left
  // subtree is still open is its left child, else it is the right child of
  // the innermost split still waiting for one.
  void next() {
    const size_t index = f_.nodes_.size();
    if (index == root_) return;
    if (open_.empty()) malformed("a node after the tree is complete");
    if (index == open_.back().first + 1) {
      depth_ = open_.back().second + 1;  // the left child
    } else {
      f_.nodes_[open_.back().first].link |= uint32_t(index - root_);
      depth_ = open_.back().second + 1;
      open_.pop_back();
    }
  }
  void leaf(int cls, int classCount) {
    if (cls < 0 || cls >= classCount) malformed("a class index out of range");
    deepest_ = std::max(deepest_, depth_);
    f_.nodes_.push_back(Node{std::numeric_limits<float>::quiet_NaN(), uint32_t(f_.nodes_.size() - root_)});
    f_.leafClass_.push_back(uint8_t(cls));
  }
  // False for a threshold the evaluator cannot hold: a NaN one would read
  // as a leaf (and no value goes left of it).
  bool split(int var, float threshold) {
    if (std::isnan(threshold)) return false;
    deepest_ = std::max(deepest_, depth_);
    open_.emplace_back(f_.nodes_.size(), depth_);
    f_.nodes_.push_back(Node{threshold, uint32_t(var) << 24});
    f_.leafClass_.push_back(0);
    return true;
  }
  void finish() {
    if (!open_.empty()) malformed("a split node without both children");
    f_.roots_.push_back(uint32_t(root_));
    f_.depths_.push_back(deepest_);
  }

 private:
  FlatForest& f_;
  const size_t root_;
  // Split nodes whose right child is still to come, with their depth.
  std::vector<std::pair<size_t, uint32_t>> open_;
  uint32_t depth_ = 0, deepest_ = 0;
};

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
  for (cv::FileNodeIterator t = trees.begin(); t != trees.end(); ++t) {
    const cv::FileNode nodes = (*t)["nodes"];
    if (nodes.empty() || !nodes.isSeq()) malformed("a tree without nodes");
    if (nodes.size() > kIndexMask) return false;
    TreeBuilder tree(*this);
    for (cv::FileNodeIterator it = nodes.begin(); it != nodes.end(); ++it) {
      const cv::FileNode fn = *it;
      tree.next();
      const cv::FileNode splits = fn["splits"];
      if (splits.empty()) {
        tree.leaf(int(fn["norm_class_idx"]), classCount);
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
      float threshold;
      if (!le.empty())
        threshold = float(le);
      else if (!gt.empty())
        threshold = float(gt);
      else
        return false;
      if (!tree.split(var, threshold)) return false;
    }
    tree.finish();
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
void FlatForest::labelVotesScalar(const float* rows, size_t count, const uint8_t* votesFor, int32_t* out) const {
  // Rows walk a tree in groups, one level per step for every row of the
  // group, so the loads of different rows are in flight at once rather than
  // one dependent chain at a time.
  constexpr size_t kGroup = 16;
  const size_t stride = size_t(featureCount_);
  for (uint32_t t = 0; t < roots_.size(); ++t) {
    const Node* tree = nodes_.data() + roots_[t];
    const uint8_t* cls = leafClass_.data() + roots_[t];
    // Full groups with the group size known to the compiler, then the last
    // rows as one shorter group: walked one at a time, they would cost as
    // much as many full groups.
    auto walk = [&](size_t g, size_t m) __attribute__((always_inline)) {
      uint32_t at[kGroup] = {};
      const float* group = rows + g * stride;
      for (uint32_t step = depths_[t]; step > 0; --step) {
        for (size_t k = 0; k < m; ++k) {
          const Node n = tree[at[k]];
          // Either child, chosen by a mask rather than a branch: the
          // direction is as good as random to the predictor.
          const uint32_t left = -uint32_t(goesLeft<kDefaultDir>(group[k * stride + (n.link >> 24)], n.threshold));
          at[k] = ((at[k] + 1) & left) | (n.link & kIndexMask & ~left);
        }
      }
      for (size_t k = 0; k < m; ++k) out[g + k] += votesFor[cls[at[k]]];
    };
    size_t g = 0;
    for (; g + kGroup <= count; g += kGroup) walk(g, kGroup);
    if (g < count) walk(g, count - g);
  }
}

#if defined(__x86_64__)
#pragma GCC push_options
#pragma GCC target("avx2")

namespace {
// Lane order P: the row each lane of a vector walks. Whole nodes (eight
// bytes) are gathered four at a time, and splitting two such halves into
// thresholds and links leaves them in this order; P is its own inverse.
constexpr int kLaneOrder[8] = {0, 1, 4, 5, 2, 3, 6, 7};
}  // namespace

// Eight rows per vector and four vectors per group: every step gathers the
// group's current nodes and their split variables' values, compares and
// blends the next node index, with the four vectors' gathers in flight
// together. A group stops once none of its rows moved (all at leaves); the
// leaves' votes are read from a per-class table.

template <bool kDefaultDir>
void FlatForest::labelVotesVector(const float* rows, size_t count, const uint8_t* votesFor, int32_t* out) const {
  constexpr int kLanes = 8, kVectors = 4, kGroup = kLanes * kVectors;
  const int stride = featureCount_;
  const __m256i one = _mm256_set1_epi32(1), indexMask = _mm256_set1_epi32(int(kIndexMask));
  const __m256 missing = _mm256_set1_ps(kMissing);
  const __m256i perm = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
  auto laneRow = [](int k) { return (k & ~7) | kLaneOrder[k & 7]; };
  // Each lane's row within its group; in the last group, lanes past the
  // last row walk the group's first row and their leaves are not counted.
  alignas(32) int32_t offsets[2][kGroup];
  const size_t tail = count % kGroup;
  for (int k = 0; k < kGroup; ++k) {
    offsets[0][k] = laneRow(k) * stride;
    offsets[1][k] = size_t(laneRow(k)) < tail ? laneRow(k) * stride : 0;
  }
  alignas(32) uint32_t at[kGroup];
  for (uint32_t t = 0; t < roots_.size(); ++t) {
    const Node* tree = nodes_.data() + roots_[t];
    const uint8_t* cls = leafClass_.data() + roots_[t];
    for (size_t g = 0; g < count; g += kGroup) {
      const size_t m = std::min(count - g, size_t(kGroup));
      const int32_t* offset = offsets[m < size_t(kGroup)];
      const float* group = rows + g * size_t(stride);
      __m256i node[kVectors], rowOffset[kVectors];
      for (int v = 0; v < kVectors; ++v) {
        node[v] = _mm256_setzero_si256();
        rowOffset[v] = _mm256_load_si256(reinterpret_cast<const __m256i*>(offset + v * kLanes));
      }
      for (uint32_t step = depths_[t]; step > 0; --step) {
        __m256i moved = _mm256_setzero_si256();
        for (int v = 0; v < kVectors; ++v) {
          // node[v] holds lane order P: permuted to row order for the two
          // half gathers, whose split comes back in order P.
          const __m256i logical = _mm256_permutevar8x32_epi32(node[v], perm);
          const __m256 lo = _mm256_castsi256_ps(_mm256_i32gather_epi64(
              reinterpret_cast<const long long*>(tree), _mm256_castsi256_si128(logical), sizeof(Node)));
          const __m256 hi = _mm256_castsi256_ps(_mm256_i32gather_epi64(
              reinterpret_cast<const long long*>(tree), _mm256_extracti128_si256(logical, 1), sizeof(Node)));
          const __m256 th = _mm256_shuffle_ps(lo, hi, 0x88);
          const __m256i ln = _mm256_castps_si256(_mm256_shuffle_ps(lo, hi, 0xdd));
          const __m256 x =
              _mm256_i32gather_ps(group, _mm256_add_epi32(rowOffset[v], _mm256_srli_epi32(ln, 24)), sizeof(float));
          __m256 left = _mm256_cmp_ps(x, th, _CMP_LE_OQ);
          if constexpr (kDefaultDir)
            left = _mm256_or_ps(left,
                                _mm256_and_ps(_mm256_cmp_ps(x, missing, _CMP_EQ_OQ), _mm256_cmp_ps(th, th, _CMP_ORD_Q)));
          // A leaf links to itself and never goes left (NaN threshold).
          const __m256i next = _mm256_blendv_epi8(_mm256_and_si256(ln, indexMask), _mm256_add_epi32(node[v], one),
                                                  _mm256_castps_si256(left));
          moved = _mm256_or_si256(moved, _mm256_xor_si256(next, node[v]));
          node[v] = next;
        }
        if (_mm256_testz_si256(moved, moved)) break;
      }
      for (int v = 0; v < kVectors; ++v) _mm256_store_si256(reinterpret_cast<__m256i*>(at + v * kLanes), node[v]);
      for (int k = 0; k < kGroup; ++k)
        if (size_t(laneRow(k)) < m) out[g + size_t(laneRow(k))] += votesFor[cls[at[k]]];
    }
  }
}

template void FlatForest::labelVotesVector<false>(const float*, size_t, const uint8_t*, int32_t*) const;
template void FlatForest::labelVotesVector<true>(const float*, size_t, const uint8_t*, int32_t*) const;

#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx512f")
// The compiler's own intrinsics start from undefined vectors it then
// reports as maybe uninitialized.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// The same with sixteen rows per vector: whole nodes gathered, split into
// thresholds and links by one permute each, directions as mask registers.
template <bool kDefaultDir>
void FlatForest::labelVotesWide(const float* rows, size_t count, const uint8_t* votesFor, int32_t* out) const {
  constexpr int kLanes = 16, kVectors = 2, kGroup = kLanes * kVectors;
  const int stride = featureCount_;
  const __m512i one = _mm512_set1_epi32(1), indexMask = _mm512_set1_epi32(int(kIndexMask));
  const __m512 missing = _mm512_set1_ps(kMissing);
  const __m512i evens = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  const __m512i odds = _mm512_add_epi32(evens, one);
  alignas(64) int32_t offsets[2][kGroup];
  const size_t tail = count % kGroup;
  for (int k = 0; k < kGroup; ++k) {
    offsets[0][k] = k * stride;
    offsets[1][k] = size_t(k) < tail ? k * stride : 0;
  }
  alignas(64) uint32_t at[kGroup];
  for (uint32_t t = 0; t < roots_.size(); ++t) {
    const Node* tree = nodes_.data() + roots_[t];
    const uint8_t* cls = leafClass_.data() + roots_[t];
    for (size_t g = 0; g < count; g += kGroup) {
      const size_t m = std::min(count - g, size_t(kGroup));
      const int32_t* offset = offsets[m < size_t(kGroup)];
      const float* group = rows + g * size_t(stride);
      __m512i node[kVectors], rowOffset[kVectors];
      for (int v = 0; v < kVectors; ++v) {
        node[v] = _mm512_setzero_si512();
        rowOffset[v] = _mm512_load_si512(offset + v * kLanes);
      }
      for (uint32_t step = depths_[t]; step > 0; --step) {
        __mmask16 moved = 0;
        for (int v = 0; v < kVectors; ++v) {
          const __m512 lo = _mm512_castsi512_ps(
              _mm512_i32gather_epi64(_mm512_castsi512_si256(node[v]), tree, sizeof(Node)));
          const __m512 hi = _mm512_castsi512_ps(
              _mm512_i32gather_epi64(_mm512_extracti64x4_epi64(node[v], 1), tree, sizeof(Node)));
          const __m512 th = _mm512_permutex2var_ps(lo, evens, hi);
          const __m512i ln = _mm512_castps_si512(_mm512_permutex2var_ps(lo, odds, hi));
          const __m512 x = _mm512_i32gather_ps(_mm512_add_epi32(rowOffset[v], _mm512_srli_epi32(ln, 24)), group,
                                               sizeof(float));
          __mmask16 left = _mm512_cmp_ps_mask(x, th, _CMP_LE_OQ);
          if constexpr (kDefaultDir)
            left |= _mm512_cmp_ps_mask(x, missing, _CMP_EQ_OQ) & _mm512_cmp_ps_mask(th, th, _CMP_ORD_Q);
          // A leaf links to itself and never goes left (NaN threshold).
          const __m512i next =
              _mm512_mask_blend_epi32(left, _mm512_and_si512(ln, indexMask), _mm512_add_epi32(node[v], one));
          moved |= _mm512_cmpneq_epi32_mask(next, node[v]);
          node[v] = next;
        }
        if (!moved) break;
      }
      for (int v = 0; v < kVectors; ++v) _mm512_store_si512(at + v * kLanes, node[v]);
      for (size_t k = 0; k < m; ++k) out[g + k] += votesFor[cls[at[k]]];
    }
  }
}

template void FlatForest::labelVotesWide<false>(const float*, size_t, const uint8_t*, int32_t*) const;
template void FlatForest::labelVotesWide<true>(const float*, size_t, const uint8_t*, int32_t*) const;

#pragma GCC diagnostic pop
#pragma GCC pop_options
#endif

namespace {

bool haveAvx2() {
#if defined(__x86_64__)
  static const bool avx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
  return avx2;
#else
  return false;
#endif
}

bool haveAvx512() {
#if defined(__x86_64__)
  static const bool avx512 = (__builtin_cpu_init(), __builtin_cpu_supports("avx512f"));
  return avx512;
#else
  return false;
#endif
}

}  // namespace

void FlatForest::labelVotes(const float* rows, size_t count, int label, int32_t* out, Walk walk) const {
  uint8_t votesFor[256] = {};
  for (size_t c = 0; c < classLabels_.size(); ++c) votesFor[c] = classLabels_[c] == label;
  for (size_t i = 0; i < count; ++i) out[i] = 0;
#if defined(__x86_64__)
  if (walk == Walk::kFastest && haveAvx512()) {
    if (hasSubstitute_)
      labelVotesWide<false>(rows, count, votesFor, out);
    else
      labelVotesWide<true>(rows, count, votesFor, out);
    return;
  }
  if (walk != Walk::kScalar && haveAvx2()) {
    if (hasSubstitute_)
      labelVotesVector<false>(rows, count, votesFor, out);
    else
      labelVotesVector<true>(rows, count, votesFor, out);
    return;
  }
#endif
  if (hasSubstitute_)
    labelVotesScalar<false>(rows, count, votesFor, out);
  else
    labelVotesScalar<true>(rows, count, votesFor, out);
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

// ---------------------------------------------------------------------------
// The forest straight from its text. The library writes block-style YAML
// with a fixed layout: maps as "key: value" lines indented three spaces per
// level, sequences of maps as "-" lines, number lists as "[ a, b ]" (wrapped
// onto more-indented lines when long) and each split as one flow map
// "- { var:2, quality:..., le:... }". Reading only that layout, strictly,
// costs a fraction of the library's general parser; anything else makes
// loadText give up and leaves the text to the general reader.

namespace {

// Reading stops here: the text is left to the general reader.
struct Unreadable {};

[[noreturn]] void unreadable() { throw Unreadable(); }

}  // namespace

class ForestTextReader {
 public:
  explicit ForestTextReader(std::string_view text) : text_(text) { advance(); }

  bool atEnd() const { return atEnd_; }
  // Indentation in spaces; -1 for a blank line or one indented with tabs.
  int indent() const { return atEnd_ ? -1 : indent_; }
  std::string_view body() const { return body_; }

  void advance() {
    while (true) {
      if (pos_ >= text_.size()) {
        atEnd_ = true;
        return;
      }
      size_t nl = text_.find('\n', pos_);
      if (nl == std::string_view::npos) nl = text_.size();
      std::string_view line = text_.substr(pos_, nl - pos_);
      pos_ = nl + 1;
      while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
      const size_t first = line.find_first_not_of(' ');
      if (first == std::string_view::npos) {
        // Blank lines end the text only when nothing but blanks follows.
        if (text_.find_first_not_of(" \r\n", pos_) == std::string_view::npos) {
          atEnd_ = true;
          return;
        }
        indent_ = -1;
        body_ = {};
        return;
      }
      indent_ = line[first] == '\t' ? -1 : int(first);
      body_ = line.substr(first);
      return;
    }
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
  bool atEnd_ = false;
  int indent_ = -1;
  std::string_view body_;
};

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

int parseInt(std::string_view s) {
  int v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) unreadable();
  return v;
}

// A plain decimal number as the library reads it (strtod in the C locale;
// from_chars rounds the same way). The library's spellings of infinities and
// NaN are left to it.
double parseReal(std::string_view s) {
  double v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) unreadable();
  return v;
}

// "key: value" or "key:" of a block map line.
void splitEntry(std::string_view body, std::string_view& key, std::string_view& value) {
  const size_t c = body.find(':');
  if (c == 0 || c == std::string_view::npos) unreadable();
  key = body.substr(0, c);
  for (char ch : key)
    if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '_')) unreadable();
  value = body.substr(c + 1);
  if (!value.empty() && value.front() != ' ') unreadable();
  value = trim(value);
}

// A scalar the forest does not use: any plain token, nothing the general
// reader would read as a quoted, tagged, aliased or block text.
void plainScalar(std::string_view value) {
  if (value.empty() || std::string_view("\"'{[&*!|>%@`#").find(value.front()) != std::string_view::npos) unreadable();
}

// A "[ a, b, ... ]" list starting in `value` of the current line and
// continued on lines indented beyond `indent`; the reader ends past it.
template <class T, class Parse>
void readList(ForestTextReader& r, int indent, std::string_view value, std::vector<T>& out, Parse parse) {
  std::string text(value);
  r.advance();
  while (text.find(']') == std::string::npos) {
    if (r.atEnd() || r.indent() <= indent) unreadable();
    text += ' ';
    text += r.body();
    r.advance();
  }
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') unreadable();
  std::string_view inner = trim(std::string_view(text).substr(1, text.size() - 2));
  out.clear();
  if (inner.empty()) return;
  if (inner.find_first_of("[]{}") != std::string_view::npos) unreadable();
  while (true) {
    const size_t c = inner.find(',');
    out.push_back(T(parse(trim(inner.substr(0, c)))));
    if (c == std::string_view::npos) break;
    inner.remove_prefix(c + 1);
  }
}

}  // namespace

bool FlatForest::loadText(std::string_view text) {
  *this = FlatForest();
  try {
    if (readText(text)) return true;
  } catch (const Unreadable&) {
  } catch (const std::runtime_error&) {
    // A malformed forest: the general reader reports it.
  }
  *this = FlatForest();
  return false;
}

bool FlatForest::readText(std::string_view text) {
  ForestTextReader r(text);
  auto expectLine = [&](std::string_view body) {
    if (r.indent() != 0 || r.body() != body) unreadable();
    r.advance();
  };
  expectLine("%YAML:1.0");
  expectLine("---");
  expectLine("my_model:");
  const int top = r.indent();
  if (top <= 0) unreadable();
  int isClassifier = -1, varCount = -1;
  std::vector<int> varIdx, varType;
  std::vector<double> subst;
  bool seen[6] = {};  // is_classifier, var_count, var_idx, var_type, class_labels, missing_subst
  bool haveTrees = false;
  auto once = [&](int i) {
    // A key twice, or one the trees depend on after them, is no layout of
    // the library's writer.
    if (seen[i] || haveTrees) unreadable();
    seen[i] = true;
  };
  while (!r.atEnd()) {
    if (r.indent() != top) unreadable();
    std::string_view key, value;
    splitEntry(r.body(), key, value);
    if (key == "is_classifier") {
      once(0);
      isClassifier = parseInt(value);
      r.advance();
    } else if (key == "var_count") {
      once(1);
      varCount = parseInt(value);
      r.advance();
    } else if (key == "var_idx") {
      once(2);
      readList(r, top, value, varIdx, parseInt);
    } else if (key == "var_type") {
      once(3);
      readList(r, top, value, varType, parseInt);
    } else if (key == "class_labels") {
      once(4);
      readList(r, top, value, classLabels_, parseInt);
    } else if (key == "missing_subst") {
      once(5);
      readList(r, top, value, subst, parseReal);
    } else if (key == "trees") {
      if (haveTrees || !value.empty()) unreadable();
      haveTrees = true;
      // What `build` checks before the trees, with every refusal and fault
      // left to it.
      if (isClassifier != 1 || varCount <= 0 || varCount > 255) unreadable();
      if (!varIdx.empty()) {
        if (int(varIdx.size()) != varCount) unreadable();
        for (int i = 0; i < varCount; ++i)
          if (varIdx[size_t(i)] != i) unreadable();
      }
      for (size_t i = 0; i < varType.size() && int(i) < varCount; ++i)
        if (varType[i] != 0) unreadable();
      if (classLabels_.empty() || classLabels_.size() > 256) unreadable();
      if (seen[5]) {
        if (int(subst.size()) < varCount) unreadable();
        for (double v : subst) substitute_.push_back(float(v));
        hasSubstitute_ = true;
      }
      r.advance();
      readTrees(r, top, varCount);
    } else {
      // A field the forest does not use (a number list among them), with
      // anything nested under it.
      if (!value.empty() && value.front() != '[') plainScalar(value);
      r.advance();
      while (!r.atEnd() && r.indent() > top) r.advance();
    }
  }
  if (!haveTrees) unreadable();
  featureCount_ = varCount;
  return true;
}

void FlatForest::readTrees(ForestTextReader& r, int top, int varCount) {
  const int classCount = int(classLabels_.size());
  const int itemIndent = r.indent();
  if (itemIndent <= top) unreadable();
  while (!r.atEnd() && r.indent() == itemIndent) {
    if (r.body() != "-") unreadable();
    r.advance();
    const int mapIndent = r.indent();
    if (mapIndent <= itemIndent) unreadable();
    bool haveNodes = false;
    while (!r.atEnd() && r.indent() == mapIndent) {
      std::string_view key, value;
      splitEntry(r.body(), key, value);
      if (key != "nodes") {
        plainScalar(value);
        r.advance();
        continue;
      }
      if (haveNodes || !value.empty()) unreadable();
      haveNodes = true;
      r.advance();
      readNodes(r, mapIndent, varCount, classCount);
    }
    if (!haveNodes) unreadable();
    if (!r.atEnd() && r.indent() > itemIndent) unreadable();
  }
  if (!r.atEnd() && r.indent() != top) unreadable();
}

void FlatForest::readNodes(ForestTextReader& r, int mapIndent, int varCount, int classCount) {
  const int itemIndent = r.indent();
  if (itemIndent <= mapIndent) unreadable();
  TreeBuilder tree(*this);
  size_t count = 0;
  while (!r.atEnd() && r.indent() == itemIndent) {
    if (r.body() != "-" || ++count > kIndexMask) unreadable();
    r.advance();
    const int nodeIndent = r.indent();
    if (nodeIndent <= itemIndent) unreadable();
    int cls = -1, var = -1;
    double threshold = 0;
    bool seen[4] = {};  // depth, value, norm_class_idx, splits
    int splits = 0;
    while (!r.atEnd() && r.indent() == nodeIndent) {
      std::string_view key, value;
      splitEntry(r.body(), key, value);
      const int i = key == "depth" ? 0 : key == "value" ? 1 : key == "norm_class_idx" ? 2 : key == "splits" ? 3 : -1;
      if (i < 0 || seen[i]) unreadable();
      seen[i] = true;
      if (i == 0) {
        parseInt(value);
      } else if (i == 1) {
        parseReal(value);
      } else if (i == 2) {
        cls = parseInt(value);
      } else {
        if (!value.empty()) unreadable();
        r.advance();
        const int splitIndent = r.indent();
        if (splitIndent <= nodeIndent) unreadable();
        while (!r.atEnd() && r.indent() == splitIndent) {
          ++splits;
          readSplit(r, splitIndent, var, threshold);
        }
        if (splits == 0) unreadable();
        continue;
      }
      r.advance();
    }
    if (!r.atEnd() && r.indent() > itemIndent) unreadable();
    tree.next();
    if (splits == 0) {
      if (!seen[2]) unreadable();
      tree.leaf(cls, classCount);
    } else {
      // Surrogate splits, variables out of range and thresholds the
      // evaluator cannot hold are the general reader's to judge.
      if (splits != 1 || var < 0 || var >= varCount) unreadable();
      if (!tree.split(var, float(threshold))) unreadable();
    }
  }
  if (count == 0) unreadable();
  tree.finish();
}

void FlatForest::readSplit(ForestTextReader& r, int indent, int& var, double& threshold) {
  std::string_view body = r.body();
  if (body.size() < 2 || body[0] != '-' || body[1] != ' ') unreadable();
  std::string text(trim(body.substr(2)));
  r.advance();
  while (text.find('}') == std::string::npos) {
    if (r.atEnd() || r.indent() <= indent) unreadable();
    text += ' ';
    text += r.body();
    r.advance();
  }
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') unreadable();
  std::string_view inner = std::string_view(text).substr(1, text.size() - 2);
  if (inner.find_first_of("[]{}\"'") != std::string_view::npos) unreadable();
  bool seen[3] = {};  // var, quality, le or gt
  while (true) {
    const size_t c = inner.find(',');
    const std::string_view item = trim(inner.substr(0, c));
    const size_t colon = item.find(':');
    if (colon == std::string_view::npos) unreadable();
    const std::string_view key = trim(item.substr(0, colon)), value = trim(item.substr(colon + 1));
    const int i = key == "var" ? 0 : key == "quality" ? 1 : key == "le" || key == "gt" ? 2 : -1;
    if (i < 0 || seen[i]) unreadable();
    seen[i] = true;
    if (i == 0)
      var = parseInt(value);
    else if (i == 1)
      parseReal(value);
    else
      threshold = parseReal(value);
    if (c == std::string_view::npos) break;
    inner.remove_prefix(c + 1);
  }
  if (!seen[0] || !seen[2]) unreadable();
}

bool FlatForest::operator==(const FlatForest& o) const {
  // Leaves hold NaN thresholds: nodes compare by their bytes.
  return nodes_.size() == o.nodes_.size() &&
         (nodes_.empty() || std::memcmp(nodes_.data(), o.nodes_.data(), nodes_.size() * sizeof(Node)) == 0) &&
         leafClass_ == o.leafClass_ && roots_ == o.roots_ && depths_ == o.depths_ &&
         substitute_.size() == o.substitute_.size() &&
         (substitute_.empty() ||
          std::memcmp(substitute_.data(), o.substitute_.data(), substitute_.size() * sizeof(float)) == 0) &&
         classLabels_ == o.classLabels_ && hasSubstitute_ == o.hasSubstitute_ && featureCount_ == o.featureCount_;
}
