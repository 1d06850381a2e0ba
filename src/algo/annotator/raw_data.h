// The accumulators behind Annotator::RawData: sums and medians of scalar raw
// values, per-allele sums and per-allele value histograms. Made by the
// builders' createRawData and by newMedianRawData.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "algo/annotator/annotator.h"

// Sum of real values; all-digit inputs print as an integer.
class SumRawData : public Annotator::RawData {
 public:
  explicit SumRawData(const char* name) : name_(name) {}
  void reset() override;
  bool accumulate(const std::vector<int32_t>& amap, const char* text, size_t len) override;
  bool output(std::string& key, std::string& value) override;

 private:
  std::string name_;
  int32_t flag_ = -1;  // -1 nothing yet, 1 every text all digits, 0 otherwise
  double sum_ = 0;
};

// Upper median of real values.
class MedianRawData : public Annotator::RawData {
 public:
  explicit MedianRawData(const char* name) : name_(name) {}
  void reset() override;
  bool accumulate(const std::vector<int32_t>& amap, const char* text, size_t len) override;
  bool output(std::string& key, std::string& value) override;

 private:
  std::string name_;
  int32_t flag_ = -1;
  std::vector<double> values_;
};

// dim values per allele, summed over records: the text holds one '|' piece
// per allele of its record, each with dim ',' fields.
template <class T>
class ASSumRawData : public Annotator::RawData {
 public:
  ASSumRawData(const char* name, int dim) : name_(name), dim_(dim) {}
  void reset() override { values_.clear(); }
  bool accumulate(const std::vector<int32_t>& amap, const char* text, size_t len) override;
  bool output(std::string& key, std::string& value) override;
  const std::vector<T>& values() const { return values_; }

 private:
  std::string name_;
  int dim_;
  std::vector<T> values_;
};

// Per allele, a histogram value -> count: each '|' piece lists value,count
// pairs. A reset zeroes the counts and keeps the keys.
template <class K, class V>
class ASKVRawData : public Annotator::RawData {
 public:
  explicit ASKVRawData(const char* name) : name_(name) {}
  void reset() override;
  bool accumulate(const std::vector<int32_t>& amap, const char* text, size_t len) override;
  bool output(std::string& key, std::string& value) override;
  // n empty maps (one per allele), dropping any earlier ones.
  void resize(size_t n) { maps_.assign(n, {}); }
  // Counts key once more in map m (m < the number of maps).
  void add(size_t m, K key) { ++maps_[m][key]; }
  const std::vector<std::map<K, V>>& maps() const { return maps_; }

 private:
  std::string name_;
  std::vector<std::map<K, V>> maps_;
};

extern template class ASSumRawData<int>;
extern template class ASSumRawData<double>;
extern template class ASKVRawData<int, int>;
