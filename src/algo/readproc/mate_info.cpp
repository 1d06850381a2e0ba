#include "algo/readproc/mate_info.h"

#include <cstdlib>
#include <stdexcept>

#include "base/strhash.h"
#include "readdata/bam/merged_header.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_pairing.h"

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
  lines_ = 0;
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
  // Only an end of a fragment has a mate (secondary and supplementary
  // records, middle segments and single reads have none).
  const int end = fragmentEnd(uint32_t(rec.flagWord));
  if (end < 0) return;
  // The line was written for the mate of the read that will look it up: that
  // read is first of its pair exactly when the writer was not.
  const int pairBit = end;
  MateKey probe{line.pos, mateKeyTag(name, pairBit), name};
  const char* id = line.column(VCFLine::kID);
  const size_t idLen = std::strcspn(id, "\t");
  const bool anyGroup = idLen == 0 || (idLen == 1 && id[0] == '*');
  auto it = table_.find(probe);
  if (it == table_.end()) {
    probe.name = storeName(name, std::strlen(name));
    it = table_.emplace(probe, std::vector<Written>()).first;
  }
  // The same line from two score files is one line.
  for (const Written& w : it->second)
    if (std::memcmp(&w.record, &rec, sizeof rec) == 0 &&
        (w.group ? !anyGroup && std::strlen(w.group) == idLen && std::memcmp(w.group, id, idLen) == 0 : anyGroup))
      return;
  it->second.push_back(Written{anyGroup ? nullptr : storeName(id, idLen), rec});
  ++lines_;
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

const MateRecord* MateInfoByVcf::lookup(const Read& read) const {
  const int end = fragmentEnd(read.flagWord());
  if (!read.name || end < 0) return nullptr;
  // The lines of the other end: their pair bit is the looking read's
  // first-segment bit.
  MateKey key{read.pos, mateKeyTag(read.name, 1 - end), read.name};
  auto it = table_.find(key);
  if (it == table_.end()) return nullptr;
  const char* group = read.readGroup ? read.readGroup->id : nullptr;
  const MateRecord* found = nullptr;
  for (const Written& w : it->second) {
    if (w.group && !(group && std::strcmp(w.group, group) == 0)) continue;
    if (found) {
      noteAmbiguousFragment(FragmentKey(read));
      return nullptr;
    }
    found = &w.record;
  }
  return found;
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
