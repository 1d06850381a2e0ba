/*
 * Holds the INFO and FORMAT values of one record so that emptying it is cheap and refilling it
 * reuses memory. NameTable turns names into dense indexes, and these address parallel arrays:
 * value lists and presence flags for INFO, sample states and key columns for FORMAT. A FORMAT mark
 * counts as present only while it equals gen_, so clear() normally drops samples and fields by
 * raising one number. Callers go from addSample() and addKey() to values() or add(), and
 * columnKeys() then gives the keys to print.
 */
#include "readdata/vcf/vcf_fields.h"

#include <algorithm>
#include <charconv>

#include "base/strhash.h"

namespace {

// A record that met this many distinct names (input lines with keys their
// header never declared, say) forgets them at its next clear(), so that a
// long run does not keep every name it ever saw.
constexpr size_t kMaxNames = size_t(1) << 16;

size_t slotOf(std::string_view name, size_t mask) {
  // The project's hash keeps its low bits close to the last byte; the
  // multiplication spreads the whole value over the bits the mask keeps.
  return size_t((qv::string_hash131(name) * 0x9E3779B97F4A7C15ull) >> 32) & mask;
}

}  // namespace

// ---------------------------------------------------------------------------
// NameTable

int32_t NameTable::lookup(std::string_view name) const {
  // Empty slots_ means the names are still few enough to scan; the ninth name brings the first
  // rehash().
  if (slots_.empty()) {
    for (size_t i = 0; i < names_.size(); ++i)
      if (names_[i] == name) return int32_t(i);
    return -1;
  }
  const size_t mask = slots_.size() - 1;
  // The mask wraps the probe from the last slot to the first. Names are never removed singly, so a
  // free slot proves the name absent.
  for (size_t h = slotOf(name, mask);; h = (h + 1) & mask) {
    const int32_t id = slots_[h];
    if (id < 0 || names_[size_t(id)] == name) return id;
  }
}

int32_t NameTable::find(std::string_view name) const { return lookup(name); }

int32_t NameTable::find(std::string_view name, int32_t guess) const {
  if (guess >= 0) {
    // When names come in table order, the previous index as guess hits at guess + 1. A guess past
    // the end simply falls through to lookup().
    for (size_t g = size_t(guess); g < size_t(guess) + 2 && g < names_.size(); ++g)
      if (names_[g] == name) return int32_t(g);
  }
  return lookup(name);
}

int32_t NameTable::intern(std::string_view name, int32_t guess) {
  const int32_t found = find(name, guess);
  if (found >= 0) return found;
  const int32_t id = int32_t(names_.size());
  names_.emplace_back(name);
  if (names_.size() > kScanLimit) {
    // At most half full, so that a probe ends soon.
    if (names_.size() * 2 > slots_.size()) {
      rehash();
    } else {
      const size_t mask = slots_.size() - 1;
      size_t h = slotOf(name, mask);
      while (slots_[h] >= 0) h = (h + 1) & mask;
      slots_[h] = id;
    }
  }
  return id;
}

void NameTable::rehash() {
  // Leaves the table at most a quarter full to put off the next growth: 9 names get 64 slots,
  // which last until the 33rd name asks for 256.
  size_t n = 16;
  while (n < names_.size() * 4) n *= 2;
  slots_.assign(n, -1);
  const size_t mask = n - 1;
  for (size_t i = 0; i < names_.size(); ++i) {
    size_t h = slotOf(names_[i], mask);
    while (slots_[h] >= 0) h = (h + 1) & mask;
    slots_[h] = int32_t(i);
  }
}

void NameTable::reset() {
  names_.clear();
  slots_.clear();
}

// ---------------------------------------------------------------------------
// InfoFields

void InfoFields::clear() {
  // Visits only the keys this record held; their old values stay until operator[] takes the slot
  // again.
  for (int32_t id : order_) present_[size_t(id)] = 0;
  order_.clear();
  if (keys_.size() > kMaxNames) {
    // Indexes restart at 0 with the table, so the arrays they address must be emptied along with
    // it.
    keys_.reset();
    slots_.clear();
    present_.clear();
  }
}

const InfoFields::ValueList* InfoFields::find(std::string_view key) const {
  const int32_t id = keys_.find(key);
  return id >= 0 && present_[size_t(id)] ? &slots_[size_t(id)] : nullptr;
}

InfoFields::ValueList* InfoFields::find(std::string_view key) {
  const int32_t id = keys_.find(key);
  return id >= 0 && present_[size_t(id)] ? &slots_[size_t(id)] : nullptr;
}

InfoFields::ValueList& InfoFields::operator[](std::string_view key) {
  const int32_t id = keys_.intern(key);
  // intern() adds at most one name, so a new id is exactly the next free position and one push
  // keeps the arrays in step.
  if (size_t(id) == slots_.size()) {
    slots_.emplace_back();
    present_.push_back(0);
  }
  ValueList& values = slots_[size_t(id)];
  if (!present_[size_t(id)]) {
    present_[size_t(id)] = 1;
    // The slot may still hold values of an earlier record or of an erased key.
    values.clear();
    const auto at = std::lower_bound(order_.begin(), order_.end(), id, [this](int32_t a, int32_t b) {
      return keys_.name(a) < keys_.name(b);
    });
    order_.insert(at, id);
  }
  return values;
}

void InfoFields::erase(std::string_view key) {
  const int32_t id = keys_.find(key);
  if (id < 0 || !present_[size_t(id)]) return;
  present_[size_t(id)] = 0;
  order_.erase(std::find(order_.begin(), order_.end(), id));
}

// ---------------------------------------------------------------------------
// FormatFields

void FormatFields::clear() {
  present_ = 0;
  // These counters carry no generation, so they are zeroed outright: one per known key, however
  // many samples there are.
  std::fill(keyUse_.begin(), keyUse_.end(), 0u);
  if (sampleNames_.size() > kMaxNames || keys_.size() > kMaxNames) {
    sampleNames_.reset();
    keys_.reset();
    samples_.clear();
    columns_.clear();
    keyUse_.clear();
    gen_ = 1;
    last_ = -1;
    return;
  }
  if (++gen_ == 0) {
    // After 2^32 records every stale mark could equal the new generation.
    for (SampleState& s : samples_) s.gen = 0;
    for (Column& column : columns_)
      for (std::vector<Field>& block : column)
        for (Field& f : block) f.gen = 0;
    gen_ = 1;
  }
}

int32_t FormatFields::sampleIndex(std::string_view sample, int32_t guess) const {
  const int32_t s = sampleNames_.find(sample, guess >= 0 ? guess : last_);
  // A name may be known from an earlier record; only a current mark makes it a sample of this one.
  return live(s) ? s : -1;
}

int32_t FormatFields::addSample(std::string_view sample, int32_t guess) {
  const int32_t s = sampleNames_.intern(sample, guess >= 0 ? guess : last_);
  if (size_t(s) == samples_.size()) samples_.emplace_back();
  SampleState& state = samples_[size_t(s)];
  // A stale mark means the first entry in this record, so the old key count restarts at 0.
  if (state.gen != gen_) {
    state.gen = gen_;
    state.keys = 0;
    ++present_;
  }
  last_ = s;
  return s;
}

int32_t FormatFields::addKey(std::string_view key) {
  const int32_t k = keys_.intern(key);
  if (size_t(k) == columns_.size()) {
    columns_.emplace_back();
    keyUse_.push_back(0);
  }
  return k;
}

// Makes every block up to the wanted one, each of 64 fields: sample 130 lies in block 2 at place
// 2, so blocks 0 to 2 must exist.
void FormatFields::grow(Column& column, size_t block) {
  while (column.size() <= block) column.emplace_back(kBlockMask + 1);
}

// values() calls this only for a stale mark, so a field is counted once per record until erase()
// takes it back.
void FormatFields::enter(Field& f, int32_t sample, int32_t key) {
  f.gen = gen_;
  f.values.clear();
  ++samples_[size_t(sample)].keys;
  ++keyUse_[size_t(key)];
}

void FormatFields::add(int32_t sample, int32_t key, int value) {
  // A 32-bit int needs at most 11 characters. to_chars writes no terminating zero, so its returned
  // end pointer bounds the string.
  char buf[16];
  values(sample, key).emplace_back(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

const FormatFields::Field* FormatFields::field(int32_t sample, int32_t key) const {
  if (!live(sample) || key < 0 || size_t(key) >= columns_.size()) return nullptr;
  const Column& column = columns_[size_t(key)];
  const size_t block = size_t(sample) >> kBlockBits;
  // A column reaches only as far as the samples that used the key; a block beyond it means absent.
  if (block >= column.size()) return nullptr;
  const Field& f = column[block][size_t(sample) & kBlockMask];
  return f.gen == gen_ ? &f : nullptr;
}

const FormatFields::ValueList* FormatFields::find(int32_t sample, int32_t key) const {
  const Field* f = field(sample, key);
  return f ? &f->values : nullptr;
}

void FormatFields::erase(int32_t sample, int32_t key) {
  if (!field(sample, key)) return;
  // gen_ is never 0, so 0 always reads as absent.
  columns_[size_t(key)][size_t(sample) >> kBlockBits][size_t(sample) & kBlockMask].gen = 0;
  --samples_[size_t(sample)].keys;
  --keyUse_[size_t(key)];
}

uint32_t FormatFields::keyCount(int32_t sample) const { return live(sample) ? samples_[size_t(sample)].keys : 0; }

size_t FormatFields::columnKeys(int32_t* out, size_t capacity) const {
  const int32_t gt = keys_.find("GT");
  const bool hasGT = gt >= 0 && keyUse_[size_t(gt)] > 0;
  // Place 0 is kept for GT and filled after the sort, which covers only the rest: DP, GT and AD in
  // use come out as GT, AD, DP.
  size_t n = hasGT ? 1 : 0;
  for (size_t k = 0; k < keyUse_.size() && n < capacity; ++k)
    if (keyUse_[k] > 0 && int32_t(k) != gt) out[n++] = int32_t(k);
  std::sort(out + (hasGT ? 1 : 0), out + n,
            [this](int32_t a, int32_t b) { return keys_.name(a) < keys_.name(b); });
  if (hasGT) out[0] = gt;
  if (n == 0) out[n++] = kMissingGT;
  return n;
}
