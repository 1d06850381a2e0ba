/*
 * Loads BAI files into per-reference tables, answers region queries from them, and saves, prints
 * and compares them. load() reads the whole file into memory and parses it through a
 * bounds-checked cursor; save() writes the same layout back. For each reference, bins maps a bin
 * number to chunks of virtual offsets, and linear holds one offset per 16384-base window; query()
 * gathers the chunks of overlapping bins and uses linear to drop those that end too early. Bin
 * kMetaBin is different: its first pair is the reference's span in the file and its second holds
 * read counts, so code that treats pairs as offsets must set it apart.
 */
#include "readdata/bam/bam_index.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unistd.h>

#include "base/error_format.h"
#include "output/output_file.h"
#include "base/strfmt.h"
#include "readdata/bam/bam_record.h"
#include "readdata/io/iohandle.h"

namespace {

// The whole index file in memory with a bounds-checked cursor: every count
// read from the file is checked against the bytes that remain before anything
// is allocated for it.
struct IndexReader {
  std::vector<uint8_t> buf;
  size_t pos = 0;
  std::string name;

  // The message gives pos as the place of the damage, so pos must stand at the field at fault when
  // this is called.
  [[noreturn]] void truncated() const {
    throw std::runtime_error(qv::format(
        ERRFMT("Failed to read index file %s, corrupted/truncated file at offset %ld\n"),
        name.c_str(), long(pos)));
  }
  size_t remaining() const { return buf.size() - pos; }
  uint32_t u32() {
    if (remaining() < 4) truncated();
    uint32_t v;
    // Copied rather than cast, because pos need not be aligned for the integer type.
    memcpy(&v, buf.data() + pos, 4);
    pos += 4;
    return v;
  }
  uint64_t u64() {
    if (remaining() < 8) truncated();
    uint64_t v;
    memcpy(&v, buf.data() + pos, 8);
    pos += 8;
    return v;
  }
  // A count of items of at least `itemSize` bytes each that must fit.
  uint32_t count(size_t itemSize) {
    // Kept so that the error names the offset of the count itself, not of the bytes after it.
    size_t at = pos;
    int32_t n = int32_t(u32());
    // Dividing the remaining bytes avoids multiplying an unchecked count. With 40 bytes left and
    // 16-byte items, a count of 2 passes and 3 fails.
    if (n < 0 || size_t(n) > remaining() / itemSize) {
      pos = at;
      truncated();
    }
    return uint32_t(n);
  }
};

// Appends until read() returns 0. On a negative result the bytes read so far stay in out, and
// load() reports their number as the offset of the failure.
bool readAll(IOHandle* h, std::vector<uint8_t>& out) {
  uint8_t tmp[65536];
  for (;;) {
    int64_t n = h->read(tmp, sizeof tmp);
    if (n < 0) return false;
    if (n == 0) return true;
    out.insert(out.end(), tmp, tmp + n);
  }
}

// Ignores case, and needs a name longer than the extension, so that a bare ".bam" is not cut down
// to an empty name.
bool endsWithBam(const std::string& p) {
  return p.size() > 4 && strcasecmp(p.c_str() + p.size() - 4, ".bam") == 0;
}

struct EnvFlags {
  bool print = false;
  bool cramPrint = false;
  bool cmpPrintAll = false;
};
// The environment is looked up once per process under call_once, so threads may call this
// together, and later changes to the variables have no effect.
const EnvFlags& envFlags() {
  static std::once_flag once;
  static EnvFlags f;
  std::call_once(once, [] {
    f.print = getenv("bam_index_print") != nullptr;
    f.cramPrint = getenv("cram_index_print") != nullptr;
    f.cmpPrintAll = getenv("bam_index_cmp_print_all") != nullptr;
  });
  return f;
}

}  // namespace

// A null mode counts as 0 and a negative n as no references. Both tables get one entry per
// reference, which the lookups by tid rely on; whoever changes nRef must resize them too.
BamIndex::BamIndex(const std::string& p, int save, const char* modeText, int n)
    : BamIndexBase(p), saveOnDestroy(save), mode(modeText ? atoi(modeText) : 0), nRef(n < 0 ? 0 : n) {
  bins.resize(size_t(nRef));
  linear.resize(size_t(nRef));
}

// Saving needs both the request and a buildState of 0. State -2 prints the message instead, and
// any other value leaves the file unwritten without a word.
BamIndex::~BamIndex() {
  if (buildState == -2)
    fprintf(stderr, ERRFMT("Read alignments are out of range for bam index. Skip generating %s\n"),
            path.c_str());
  if (saveOnDestroy && buildState == 0) {
    try {
      save(path);
    } catch (const std::exception& e) {
      // A destructor cannot raise; the lost index is at least reported.
      fputs(e.what(), stderr);
    }
  }
}

// "a.bam" gives "a.bam.bai" and then "a.bai"; a name without the extension gives one candidate.
std::vector<std::string> BamIndex::candidates(const std::string& dataPath) {
  std::vector<std::string> names{dataPath + ".bai"};
  if (endsWithBam(dataPath)) names.push_back(dataPath.substr(0, dataPath.size() - 4) + ".bai");
  return names;
}

// Looks at the candidates only. load() goes further and may open dataPath itself, so a false here
// does not prove that load() would fail.
bool BamIndex::exists(const std::string& dataPath) {
  for (const std::string& name : candidates(dataPath))
    if (access(name.c_str(), F_OK) == 0) return true;
  return false;
}

int BamIndex::load(const std::string& dataPath) {
  const std::vector<std::string> names = candidates(dataPath);
  std::string name = names[0];
  std::unique_ptr<IOHandle> h(IOHandle::create(name.c_str(), "r"));
  if (!h) {
    // Without a second candidate the path itself is tried, so a caller may pass the name of the
    // index file directly.
    name = names.back() == names[0] ? dataPath : names.back();
    h.reset(IOHandle::create(name.c_str(), "r"));
  }
  if (!h) {
    // Taken before the string work below, which may change errno.
    int e = errno;
    std::string tried = names[0];
    if (names.size() > 1) tried += " and " + names[1];
    throw std::invalid_argument(
        qv::format(ERRFMT("Failed to write load index file %s, %s"), name.c_str(), strerror(e)) +
        qv::format("\nno index found for %s (tried %s); create one with: samtools index %s", dataPath.c_str(),
                   tried.c_str(), dataPath.c_str()));
  }
  IndexReader r;
  r.name = name;
  if (!readAll(h.get(), r.buf)) {
    // Moves the cursor to the end of what was read, so the error shows how far reading got.
    r.pos = r.buf.size();
    r.truncated();
  }
  h.reset();
  if (r.buf.size() < 4) r.truncated();
  if (memcmp(r.buf.data(), "BAI\1", 4) != 0)
    throw std::invalid_argument(
        qv::format(ERRFMT("Incorrect bam index file format for file %s\n"), name.c_str()));
  r.pos = 4;
  // Every reference takes at least 8 bytes (bin and window counts).
  int32_t n = int32_t(r.count(8));
  // Parsed into locals and moved into the members at the end, so a damaged file leaves the earlier
  // tables as they were.
  std::vector<BinMap> newBins;
  std::vector<std::vector<uint64_t>> newLinear;
  newBins.reserve(size_t(n));
  newLinear.reserve(size_t(n));
  for (int32_t i = 0; i < n; i++) {
    BinMap bm;
    // Each bin takes at least 8 bytes, its number and its chunk count; each chunk then takes 16.
    uint32_t nBin = r.count(8);
    for (uint32_t b = 0; b < nBin; b++) {
      uint32_t bin = r.u32();
      uint32_t nChunk = r.count(16);
      std::vector<Chunk> chunks(nChunk);
      for (auto& c : chunks) {
        c.begin = r.u64();
        c.end = r.u64();
      }
      bm[bin] = std::move(chunks);  // a bin seen twice replaces its list
    }
    uint32_t nIntv = r.count(8);
    std::vector<uint64_t> lin(nIntv);
    for (auto& v : lin) v = r.u64();
    newBins.push_back(std::move(bm));
    newLinear.push_back(std::move(lin));
  }
  // The count at the end is optional. noCoorKnown tells a stored count of 0 from a file that has
  // none, since noCoor is 0 in both cases.
  noCoorKnown = r.remaining() >= 8;
  noCoor = noCoorKnown ? r.u64() : 0;
  loadedFrom = name;
  nRef = n;
  bins = std::move(newBins);
  linear = std::move(newLinear);
  return 0;
}

// Throws on the first mismatch. A different number of references shows that the index belongs to
// another file, and it is tested first because it needs no file size.
void BamIndex::checkAgainst(int32_t nTargets, int64_t fileSize) const {
  const std::string& name = loadedFrom.empty() ? path : loadedFrom;
  auto mismatch = [&](const std::string& why) {
    throw std::runtime_error(qv::format(ERRFMT("Failed to load index file %s: the index does not match %s (%s)\n"),
                                        name.c_str(), path.c_str(), why.c_str()));
  };
  if (nRef != nTargets)
    mismatch(qv::format("%d references in the index, %d in the header", int(nRef), int(nTargets)));
  if (fileSize < 0) return;
  // Every offset must point into the data file: an index of a longer file
  // would send reads past its end.
  const uint64_t limit = uint64_t(fileSize);
  // The upper 48 bits of a virtual offset give the position of the compressed block in the file,
  // hence the shift by 16. A block position equal to the file size still passes.
  for (int32_t i = 0; i < nRef; i++) {
    for (const auto& [bin, chunks] : bins[size_t(i)]) {
      // Only the first pair of the pseudo-bin holds offsets. The second holds read counts, which
      // would be misjudged as file positions.
      size_t n = bin == kMetaBin ? std::min<size_t>(chunks.size(), 1) : chunks.size();
      for (size_t k = 0; k < n; k++)
        if ((chunks[k].begin >> 16) > limit || (chunks[k].end >> 16) > limit)
          mismatch(qv::format("reference %d points past the end of the file", int(i)));
    }
    for (uint64_t v : linear[size_t(i)])
      if ((v >> 16) > limit) mismatch(qv::format("reference %d points past the end of the file", int(i)));
  }
}

// The span is the first pair of the pseudo-bin. *span is left untouched when the result is false.
bool BamIndex::referenceSpan(int tid, Chunk* span) const {
  if (tid < 0 || tid >= nRef || size_t(tid) >= bins.size()) return false;
  auto it = bins[size_t(tid)].find(kMetaBin);
  if (it == bins[size_t(tid)].end() || it->second.empty()) return false;
  *span = it->second[0];
  return true;
}

// Writes the layout load() reads: magic, reference count, then bins and windows for each
// reference, then the count of records without coordinates.
int BamIndex::save(const std::string& name) const {
  FILE* f = outputs::open_stream(name, "w");
  if (!f) {
    int e = errno;
    throw std::invalid_argument(
        qv::format(ERRFMT("Failed to create index file %s, %s"), name.c_str(), strerror(e)));
  }
  auto w32 = [&](uint32_t v) { fwrite(&v, 4, 1, f); };
  auto w64 = [&](uint64_t v) { fwrite(&v, 8, 1, f); };
  fwrite("BAI\1", 1, 4, f);
  w32(uint32_t(nRef));
  for (int i = 0; i < nRef; i++) {
    // Bins without chunks are skipped below, so they must be left out of this count too; otherwise
    // a reader would take the window count for a bin.
    uint32_t nb = 0;
    for (auto& [bin, chunks] : bins[size_t(i)]) nb += !chunks.empty();
    w32(nb);
    for (auto& [bin, chunks] : bins[size_t(i)]) {
      if (chunks.empty()) continue;
      w32(bin);
      w32(uint32_t(chunks.size()));
      for (auto& c : chunks) {
        w64(c.begin);
        w64(c.end);
      }
    }
    w32(uint32_t(linear[size_t(i)].size()));
    for (uint64_t v : linear[size_t(i)]) w64(v);
  }
  // Written even when it is 0, so loading this file sets noCoorKnown.
  w64(noCoor);
  // The single writes are not checked; ferror() keeps their failure, and fflush() and fclose()
  // bring out errors of data still buffered.
  bool bad = ferror(f) != 0;
  bad |= fflush(f) != 0;
  // Saved before fclose(), which may overwrite it.
  int e = errno;
  bad |= fclose(f) != 0;
  if (bad) {
    if (!e) e = errno;
    throw std::runtime_error(
        qv::format(ERRFMT("Failed to write to index file %s, %s"), name.c_str(), strerror(e ? e : EIO)));
  }
  return 0;
}

// A result object of another index kind, or a null one, fails the cast and throws instead of being
// filled wrongly.
int BamIndex::query(int tid, int beg, int end, BamIndexBase::IndexQueryResult* out) {
  auto* r = dynamic_cast<BamIndex::IndexQueryResult*>(out);
  if (!r) throw std::invalid_argument("BamIndex::query needs a BamIndex::IndexQueryResult");
  return query(tid, beg, end, r->chunks);
}

// A tid past the last reference and an empty range both append nothing and return 0; only a
// reversed range or a negative tid returns 1.
int BamIndex::query(int tid, int beg, int end, std::vector<Chunk>& out) const {
  if (end < beg || tid < 0) return 1;
  if (tid >= nRef || beg == end) return 0;
  const std::vector<uint64_t>& lin = linear[size_t(tid)];
  uint64_t minOff = 0;
  if (!lin.empty()) {
    // The window of beg gives the lowest offset worth reading: beg 40000 falls in window 2. A
    // start past the table uses the last window, and zero entries are passed over towards the
    // front, which can only lower the bound and so loses no record.
    int64_t w = (beg < 0 ? 0 : beg) >> kLinearShift;
    if (w >= int64_t(lin.size())) w = int64_t(lin.size()) - 1;
    while (w >= 0 && lin[size_t(w)] == 0) w--;
    minOff = w >= 0 ? lin[size_t(w)] : 0;
  }
  const BinMap& bm = bins[size_t(tid)];
  std::vector<Chunk> got;
  // Adds the chunks of bins lo to hi, using the map's key order to visit only bins that exist. A
  // chunk that ends before minOff holds only records that end before the region.
  auto take = [&](int64_t lo, int64_t hi) {
    for (auto it = bm.lower_bound(uint32_t(lo)); it != bm.end() && int64_t(it->first) <= hi; ++it)
      for (const Chunk& c : it->second)
        if (c.end >= minOff) got.push_back(c);
  };
  // Bin 0, then each level's bins overlapping [beg, end).
  take(0, 0);
  // The five levels below bin 0 have bins of 64M, 8M, 1M, 128K and 16K bases. The largest number
  // here is 37448, so the pseudo-bin 37450 is not picked up as data.
  static const int first[] = {1, 9, 73, 585, 4681};
  static const int shift[] = {26, 23, 20, 17, 14};
  static const int last[] = {8, 72, 584, 4680, 37448};
  int64_t b = beg < 0 ? 0 : beg;
  for (int l = 0; l < 5; l++) {
    // For [100000, 150000) the finest level gives 4681 + 6 = 4687 up to 4681 + 9 = 4690, and the
    // 128K level gives 585 to 586.
    int64_t lo = first[l] + (b >> shift[l]);
    // end is exclusive, hence the - 1. Ends beyond the BAI range stop at the level's last bin, and
    // a start beyond it makes lo larger than hi, so the level adds nothing.
    int64_t hi = int64_t(end) > kMaxPos ? last[l] : first[l] + ((int64_t(end) - 1) >> shift[l]);
    if (hi > last[l]) hi = last[l];
    if (lo <= hi) take(lo, hi);
  }
  if (got.empty()) return 0;
  // The two passes below compare each chunk only with the last one kept, which works only in order
  // of begin.
  std::sort(got.begin(), got.end(), [](const Chunk& a, const Chunk& b) {
    return a.begin != b.begin ? a.begin < b.begin : a.end < b.end;
  });
  // Drop chunks contained in an earlier one, then join touching neighbours.
  std::vector<Chunk> kept;
  for (const Chunk& c : got)
    if (kept.empty() || c.end > kept.back().end) kept.push_back(c);
  // Joining keeps overlapping bytes from being read twice. {100,200}, {120,180}, {200,300},
  // {400,500} first lose {120,180} and then become {100,300}, {400,500}.
  std::vector<Chunk> joined;
  for (const Chunk& c : kept) {
    if (!joined.empty() && c.begin <= joined.back().end)
      joined.back().end = std::max(joined.back().end, c.end);
    else
      joined.push_back(c);
  }
  // Appended without joining to what out already held, so a caller that reuses the vector must
  // clear it first.
  out.insert(out.end(), joined.begin(), joined.end());
  return 0;
}

// Records without coordinates follow all placed ones, so the last reference that has bins decides
// where they begin.
std::pair<int64_t, bool> BamIndex::getNoCoorOffset(bool ignoreMeta) const {
  for (int i = nRef - 1; i >= 0; i--) {
    const BinMap& bm = bins[size_t(i)];
    if (bm.empty()) continue;
    if (!ignoreMeta) {
      auto meta = bm.find(kMetaBin);
      if (meta != bm.end() && !meta->second.empty()) return {int64_t(meta->second[0].end), true};
      // Without the pseudo-bin the furthest chunk end is the best estimate, and the false marks it
      // as not exact. Only the last chunk of each bin is looked at, as chunks are stored in file
      // order.
      uint64_t best = 0;
      for (auto& [bin, chunks] : bm)
        if (!chunks.empty()) best = std::max(best, chunks.back().end);
      return {int64_t(best), false};
    }
    // Here the result is the begin of the furthest chunk, not its end: placed records still follow
    // it, and the caller has to read past them.
    uint64_t best = 0;
    for (auto& [bin, chunks] : bm)
      if (bin != kMetaBin && !chunks.empty()) best = std::max(best, chunks.back().begin);
    return {int64_t(best), false};
  }
  return {-1, true};
}

// In the second pair begin is the mapped count and end the unmapped count. A pseudo-bin with only
// the span gives false.
bool BamIndex::referenceCounts(int tid, uint64_t* mapped, uint64_t* unmapped) const {
  if (tid < 0 || tid >= nRef) return false;
  auto it = bins[size_t(tid)].find(kMetaBin);
  if (it == bins[size_t(tid)].end() || it->second.size() < 2) return false;
  *mapped = it->second[1].begin;
  *unmapped = it->second[1].end;
  return true;
}

// References without a pseudo-bin add nothing, so the sum can be lower than the number of records
// in the file.
uint64_t BamIndex::readCount() const {
  uint64_t n = noCoor;
  for (int i = 0; i < nRef; i++) {
    uint64_t m, u;
    if (referenceCounts(i, &m, &u)) n += m + u;
  }
  return n;
}

void BamIndex::print(FILE* out) const {
  const EnvFlags& env = envFlags();
  if (!env.print) return;
  fprintf(out, "n = %d\n", nRef);
  auto off = [&](const char* ind, uint64_t v) {
    // Splits a virtual offset into block position and offset inside the block: 65541 prints as
    // 1/5.
    if (env.cramPrint)
      fprintf(out, "%s%lld/%d\n", ind, (long long)(v >> 16), int(v & 0xffff));
    else
      fprintf(out, "%s%lld\n", ind, (long long)v);
  };
  for (int i = 0; i < nRef; i++) {
    fprintf(out, "i = %d\n", i);
    fprintf(out, "%simap[%d].size = %d\n", "    ", i, int(bins[size_t(i)].size()));
    for (auto& [bin, chunks] : bins[size_t(i)]) {
      fprintf(out, "%skey = %d value = \n", "        ", int(bin));
      for (auto& c : chunks) {
        if (env.cramPrint)
          fprintf(out, "%s%lld/%d %lld/%d\n", "        ", (long long)(c.begin >> 16),
                  int(c.begin & 0xffff), (long long)(c.end >> 16), int(c.end & 0xffff));
        else
          fprintf(out, "%s%lld %lld\n", "        ", (long long)c.begin, (long long)c.end);
      }
    }
    fprintf(out, "%slmap[%d].size() = %d\n", "    ", i, int(linear[size_t(i)].size()));
    for (uint64_t v : linear[size_t(i)]) off("        ", v);
  }
}

// Two indexes of the same records can differ by a constant when the data before the records, such
// as the header, has another size.
bool BamIndex::compare(const BamIndex& o, FILE* out) const {
  const bool all = envFlags().cmpPrintAll;
  bool equal = true;
  bool haveShift = false;
  uint64_t shift = 0;
  // Offsets match when they differ by the one shift set by the first chunk pair.
  auto same = [&](uint64_t a, uint64_t b) {
    if (a == b) return true;
    // The first unequal pair fixes the shift, and unsigned wrap-around makes it work in both
    // directions. After 100 against 150, 300 matches 350 but not 360.
    if (!haveShift) {
      haveShift = true;
      shift = b - a;
    }
    return b - a == shift;
  };
  // Records the difference and tells the caller whether to stop. With bam_index_cmp_print_all set,
  // the comparison goes on and prints the rest.
  auto differ = [&]() {
    equal = false;
    return !all;
  };
  if (nRef != o.nRef) {
    fprintf(out, "< contigs size %d\n", nRef);
    fprintf(out, "> contigs size %d\n", o.nRef);
    return false;
  }
  for (int i = 0; i < nRef; i++) {
    const BinMap& a = bins[size_t(i)];
    const BinMap& b = o.bins[size_t(i)];
    if (a.size() != b.size()) {
      fprintf(out, "< imap[%d] size %lu\n", i, (unsigned long)a.size());
      fprintf(out, "> imap[%d] size %lu\n", i, (unsigned long)b.size());
      if (differ()) return false;
    }
    // Walks both maps in step, so after one missing bin the pairs that follow are out of line and
    // are reported as well.
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end() && ib != b.end(); ++ia, ++ib) {
      if (ia->first != ib->first) {
        fprintf(out, "< imap[%d] key %d\n", i, int(ia->first));
        fprintf(out, "> imap[%d] key %d\n", i, int(ib->first));
        if (differ()) return false;
        continue;
      }
      // The pseudo-bin is left out: its second pair holds counts, to which the offset shift does
      // not apply.
      if (ia->first == kMetaBin) continue;
      const auto& ca = ia->second;
      const auto& cb = ib->second;
      int bin = int(ia->first);
      if (ca.size() != cb.size()) {
        fprintf(out, "< imap[%d][%d] size %lu\n", i, bin, (unsigned long)ca.size());
        fprintf(out, "> imap[%d][%d] size %lu\n", i, bin, (unsigned long)cb.size());
        if (differ()) return false;
      }
      for (size_t k = 0; k < std::min(ca.size(), cb.size()); k++) {
        if (!same(ca[k].begin, cb[k].begin) || !same(ca[k].end, cb[k].end)) {
          fprintf(out, "< imap[%d][%d][%d] %lu %lu\n", i, bin, int(k), (unsigned long)ca[k].begin,
                  (unsigned long)ca[k].end);
          fprintf(out, "> imap[%d][%d][%d] %lu %lu\n", i, bin, int(k), (unsigned long)cb[k].begin,
                  (unsigned long)cb[k].end);
          if (differ()) return false;
        }
      }
    }
    const auto& la = linear[size_t(i)];
    const auto& lb = o.linear[size_t(i)];
    if (la.size() != lb.size()) {
      fprintf(out, "< lmap[%d] size %lu\n", i, (unsigned long)la.size());
      fprintf(out, "> lmap[%d] size %lu\n", i, (unsigned long)lb.size());
      if (differ()) return false;
    }
    for (size_t k = 0; k < std::min(la.size(), lb.size()); k++) {
      if (la[k] == lb[k] || same(la[k], lb[k])) continue;
      fprintf(out, "< lmap[%d][%d] %lu\n", i, int(k), (unsigned long)la[k]);
      fprintf(out, "> lmap[%d][%d] %lu\n", i, int(k), (unsigned long)lb[k]);
      if (differ()) return false;
    }
  }
  if (noCoor != o.noCoor) {
    fprintf(out, "< no_coor %d\n", int(noCoor));
    fprintf(out, "> no_coor %d\n", int(o.noCoor));
    return false;
  }
  return equal;
}

// Goes through all references before returning, so the user sees each contig that is too long at
// once. A length of 536870911 still passes.
bool checkContigLengths(const BamHeader* h) {
  if (!h || h->targetCount <= 0 || !h->targetLengths) return true;
  bool ok = true;
  for (int i = 0; i < h->targetCount; i++) {
    if (h->targetLengths[i] > uint32_t(BamIndex::kMaxPos)) {
      // Written straight to the error stream, not through the catalogue.
      fprintf(stderr, "Contig %s length %u is out of range for bam index\n",
              h->targetNames ? h->targetNames[i] : "", h->targetLengths[i]);
      ok = false;
    }
  }
  return ok;
}
