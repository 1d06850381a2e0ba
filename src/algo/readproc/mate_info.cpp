#include "algo/readproc/mate_info.h"

#include <cstdlib>
#include <stdexcept>

#include "base/strhash.h"
#include "readdata/reads/read.h"

uint32_t mateNameHash(const char* name) { return uint32_t(qv::string_hash131(name)); }

int32_t mateKeyTag(const char* name, int pairBit) {
  return int32_t((mateNameHash(name) * 2u) | uint32_t(pairBit & 1));
}

namespace {

// Decimal like atoi, but without undefined behaviour on overflow: the value
// wraps modulo 2^32 and anything that is not a number reads as 0.
int32_t readInt(const char* s) {
  while (*s == ' ' || *s == '\t') s++;
  bool neg = false;
  if (*s == '-' || *s == '+') neg = *s++ == '-';
  uint32_t v = 0;
  while (*s >= '0' && *s <= '9') v = v * 10u + uint32_t(*s++ - '0');
  return int32_t(neg ? 0u - v : v);
}

}  // namespace

void MateInfoByVcf::clear() {
  table_.clear();
  blocks_.clear();
  blockUsed_ = kNameBlockSize;
}

const char* MateInfoByVcf::storeName(const char* name, size_t len) {
  size_t need = len + 1;
  if (blockUsed_ + need > kNameBlockSize || blocks_.empty()) {
    // A name longer than a block (never written by the collector) gets a
    // block of its own size.
    size_t size = need > kNameBlockSize ? need : kNameBlockSize;
    blocks_.emplace_back(new char[size]);
    blockUsed_ = 0;
  }
  char* dst = blocks_.back().get() + blockUsed_;
  std::memcpy(dst, name, len);
  dst[len] = 0;
  blockUsed_ += need;
  if (blockUsed_ > kNameBlockSize) blockUsed_ = kNameBlockSize;  // oversized block is full
  return dst;
}

void MateInfoByVcf::add(const VCFLine& line) {
  // Lines written by LocusCollector keep INFO far below this; a longer column
  // is cut here rather than overrunning the buffer.
  char buf[4096];
  const char* info = line.column(VCFLine::kInfo);
  size_t n = strnlen(info, sizeof(buf) - 1);
  std::memcpy(buf, info, n);
  buf[n] = 0;

  char* fields[7];
  int count = 0;
  char* p = buf;
  while (true) {
    if (count < 7) fields[count] = p;
    count++;
    char* semi = std::strchr(p, ';');
    if (!semi) break;
    *semi = 0;
    p = semi + 1;
  }
  if (count == 5) throw std::runtime_error("Dedup: score_info format changed. Please rerun algo LocusCollector.");
  if (count != 6) throw std::runtime_error("Dedup: score info fie is in incorrect format or corrupted");

  MateRecord rec;
  rec.fivePrime = readInt(fields[0]);
  rec.end = readInt(fields[1]);
  rec.score = readInt(fields[2]);
  rec.flagWord = readInt(fields[3]);
  rec.ordinal = readInt(fields[4]);
  const char* name = fields[5];
  // The line was written for the mate of the read that will look it up: that
  // read is first of its pair exactly when the writer was not.
  int pairBit = (uint32_t(rec.flagWord) & 0x40) ? 0 : 1;
  MateKey probe{line.pos, mateKeyTag(name, pairBit), name};
  if (table_.find(probe) != table_.end()) return;  // the first line loaded wins
  probe.name = storeName(name, std::strlen(name));
  table_.emplace(probe, rec);
}

void MateInfoByVcf::load(const std::vector<const VCFLine*>& lines) {
  clear();
  for (const VCFLine* l : lines) add(*l);
}

void MateInfoByVcf::load(const std::vector<VCFLine*>& lines) {
  clear();
  for (const VCFLine* l : lines) add(*l);
}

void MateInfoByVcf::load(const std::vector<VCFLine>& lines) {
  clear();
  for (const VCFLine& l : lines) add(l);
}

const MateRecord* MateInfoByVcf::lookup(uint32_t pos, const char* name, int firstBit) const {
  if (!name) return nullptr;
  MateKey key{pos, mateKeyTag(name, firstBit), name};
  auto it = table_.find(key);
  return it == table_.end() ? nullptr : &it->second;
}

const MateRecord* MateInfoByVcf::lookup(const Read& read) const {
  return lookup(read.pos, read.name, (read.flag & 0x40) >> 6);
}

int32_t readUnclippedFivePrime(const Read& read, bool withClips) {
  int left = 0, right = 0;
  if (withClips) read.countClippedBases(left, right, 0);
  if (read.flag & 0x10) return int32_t(read.end) - 1 + right;
  return int32_t(read.pos) - left;
}

int32_t readQualityScore(const Read& read) {
  if (!read.quals || read.len <= 0) return 0;
  int32_t sum = 0;
  for (int32_t i = 0; i < read.len; i++)
    if (read.quals[i] >= 15) sum += read.quals[i];
  return sum;
}
