// The INFO and FORMAT values of a VCFRecord. Keys and sample names are
// interned into small tables of the record that survive clear(), and every
// value list stays in its slot with its capacity: a record reused for the
// records of one header looks each name up once, finds a sample's values by
// its index, and fills and prints a line without allocating in the common
// case (values of up to 15 bytes, the usual VCF numbers and genotypes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

// Names to dense indexes, in the order they were first added. Small tables
// are scanned; larger ones hashed.
class NameTable {
 public:
  // The index of name, or -1.
  int32_t find(std::string_view name) const;
  // The same, trying index `guess` and the one after it first: a caller that
  // walks names in a known order finds them without hashing.
  int32_t find(std::string_view name, int32_t guess) const;
  // The index of name, added when absent.
  int32_t intern(std::string_view name, int32_t guess = -1);
  const std::string& name(int32_t i) const { return names_[size_t(i)]; }
  size_t size() const { return names_.size(); }
  void reset();

 private:
  static constexpr size_t kScanLimit = 8;
  int32_t lookup(std::string_view name) const;
  void rehash();

  std::vector<std::string> names_;
  std::vector<int32_t> slots_;  // open addressing, -1 free; empty while scanned
};

// INFO: key to values, printed in byte-wise key order.
class InfoFields {
 public:
  using ValueList = std::vector<std::string>;

  size_t size() const { return order_.size(); }
  bool empty() const { return order_.empty(); }
  size_t count(std::string_view key) const { return find(key) ? 1 : 0; }
  void clear();

  // The key's values; null when the key is absent.
  const ValueList* find(std::string_view key) const;
  ValueList* find(std::string_view key);
  // The key's values, the key added without values when absent.
  ValueList& operator[](std::string_view key);
  // Removes the key; nothing when absent.
  void erase(std::string_view key);

  // fn(const std::string& key, values) for every key in byte-wise order.
  template <class F>
  void forEach(F&& fn) const {
    for (int32_t id : order_) fn(keys_.name(id), static_cast<const ValueList&>(slots_[size_t(id)]));
  }
  template <class F>
  void forEach(F&& fn) {
    for (int32_t id : order_) fn(keys_.name(id), slots_[size_t(id)]);
  }

 private:
  NameTable keys_;
  // By key index; meaningful while present. A deque: a reference to a value
  // list stays valid while other keys are added.
  std::deque<ValueList> slots_;
  std::vector<uint8_t> present_;  // by key index
  std::vector<int32_t> order_;    // present key indexes, byte-wise by name
};

// FORMAT: per sample (by its index in the record's sample table) key to
// values. A sample has an entry once any of its keys was added, even when
// its keys were all removed again.
class FormatFields {
 public:
  using ValueList = std::vector<std::string>;

  size_t size() const { return present_; }  // samples with an entry
  bool empty() const { return present_ == 0; }
  size_t count(std::string_view sample) const { return sampleIndex(sample) >= 0 ? 1 : 0; }
  void clear();

  // The index of a sample with an entry, or -1. `guess` (else the sample
  // entered last) is tried first.
  int32_t sampleIndex(std::string_view sample, int32_t guess = -1) const;
  // The sample's index, its entry created when absent; `guess` as above.
  int32_t addSample(std::string_view sample, int32_t guess = -1);
  // A FORMAT key's index, or -1 when the record never met it.
  int32_t keyIndex(std::string_view key) const { return keys_.find(key); }
  // The key's index, the key made known when absent.
  int32_t addKey(std::string_view key);
  // The values of an entered sample's key (indexes from addSample and
  // addKey), the key added to the sample when absent.
  ValueList& values(int32_t sample, int32_t key) {
    Column& column = columns_[size_t(key)];
    const size_t block = size_t(sample) >> kBlockBits;
    if (block >= column.size()) grow(column, block);
    Field& f = column[block][size_t(sample) & kBlockMask];
    if (f.gen != gen_) enter(f, sample, key);
    return f.values;
  }
  // Appends one value to an entered sample's key: the text, or the number
  // as "%d" writes it.
  void add(int32_t sample, int32_t key, std::string_view text) { values(sample, key).emplace_back(text); }
  void add(int32_t sample, int32_t key, int value);
  // The values of a sample's key (-1 allowed for either); null when absent.
  const ValueList* find(int32_t sample, int32_t key) const;
  // Removes a sample's key; the sample's entry stays.
  void erase(int32_t sample, int32_t key);
  // Keys held by the sample.
  uint32_t keyCount(int32_t sample) const;

  // The FORMAT column into out (room for keyTableSize() + 1 entries): every
  // key of every entered sample, "GT" first and the rest byte-wise; when
  // there is none, the single entry kMissingGT, a "GT" that no sample holds.
  // Returns the number of keys.
  size_t columnKeys(int32_t* out, size_t capacity) const;
  static constexpr int32_t kMissingGT = -1;
  size_t keyTableSize() const { return keys_.size(); }
  const std::string& keyName(int32_t key) const { return keys_.name(key); }

 private:
  struct Field {
    uint32_t gen = 0;  // present when equal to the record's generation
    ValueList values;
  };
  struct SampleState {
    uint32_t gen = 0;
    uint32_t keys = 0;
  };
  // One key's fields by sample index, in blocks that never move once made:
  // a reference to a value list stays valid while other samples and keys
  // are added (moving the outer vectors keeps the blocks where they are).
  static constexpr size_t kBlockBits = 6;
  static constexpr size_t kBlockMask = (size_t(1) << kBlockBits) - 1;
  using Column = std::vector<std::vector<Field>>;

  bool live(int32_t sample) const {
    return sample >= 0 && size_t(sample) < samples_.size() && samples_[size_t(sample)].gen == gen_;
  }
  const Field* field(int32_t sample, int32_t key) const;
  static void grow(Column& column, size_t block);
  void enter(Field& f, int32_t sample, int32_t key);

  NameTable sampleNames_;
  NameTable keys_;
  std::vector<SampleState> samples_;  // by sample index
  std::vector<Column> columns_;       // by key index
  std::vector<uint32_t> keyUse_;              // by key index: entered samples holding it
  uint32_t gen_ = 1;
  size_t present_ = 0;
  int32_t last_ = -1;  // the sample entered last: callers fill sample by sample
};
