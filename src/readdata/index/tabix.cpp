/*
 * Builds a tabix index while records are added in file order, answers range queries from it, and
 * writes or reads it as a BGZF-compressed ".tbi". Per contig, records go into a hierarchy of bins
 * whose chunks are data offset ranges, while a linear table gives, for 16 kb windows, the lowest
 * offset worth reading; a query combines the two. Adding, appending and front trimming share a
 * running pair of begin and current offsets, so they must follow data order. Saving picks column
 * presets from the data kind or name and may first fold small bins into their parents, which
 * changes the index in memory.
 */
#include "readdata/index/tabix.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>

#include "output/output_file.h"
#include "readdata/io/bgzf_handle.h"
#include "readdata/index/index_binio.h"

using namespace index_io;

namespace {

// Finest level first: windows of 16 kb, 128 kb, 1 Mb, 8 Mb and 64 Mb. binOf() needs this order to
// find the smallest fitting bin, and mergeSmallBins() to let chunks climb several levels in one
// pass.
constexpr int kLevelShifts[] = {14, 17, 20, 23, 26};

// Bins are numbered level by level from the coarsest, with eight times as many at each finer
// level, so a level starts after the sum of the powers of 8 above it. Shift 26 gives (8 - 1) / 7 =
// 1, shift 17 gives 4095 / 7 = 585 and shift 14 gives 32767 / 7 = 4681.
constexpr uint32_t first_bin_of_level(int shift) { return ((1u << (29 - shift)) - 1) / 7; }

// The per-contig metadata bin readers of the format take as optional: the
// contig's first and last data offsets and its mapped and unmapped record
// counts, as two chunks. It lies past the last real bin.
constexpr uint32_t kMetaBin = 37450;

}  // namespace

// Takes the finest level at which the first and last base share a window. For [16000, 17000) the
// 16 kb windows are 0 and 1, which differ, but both bases lie in 128 kb window 0, so the bin is
// 585.
uint32_t Tabix::binOf(uint32_t begin, uint32_t end) {
  // The end is exclusive, so the last base is end - 1; an empty range counts as the one base at
  // begin.
  uint32_t last = end > begin ? end - 1 : begin;
  for (int s : kLevelShifts)
    if ((begin >> s) == (last >> s)) return first_bin_of_level(s) + (begin >> s);
  return (begin >> 29) == (last >> 29) ? (begin >> 29) : 0;
}

// ---------------------------------------------------------------------------
// Tabix::Index
// ---------------------------------------------------------------------------

void Tabix::Index::add(uint32_t begin, uint32_t end, int64_t offset) {
  // Here offset is where the record ends in the data; it starts at currentOffset, the end of the
  // record before it.
  checkOrder(begin);
  uint32_t last = end > begin ? end - 1 : begin;
  int64_t lastWindow = last >> 14;
  // The table starts at the first record's window instead of window 0. Windows newly reached by
  // this record get its start offset, and windows already present keep their earlier one. A first
  // record [40000, 50000) sets firstWindow to 2 and fills two entries, for windows 2 and 3.
  if (linear.empty()) firstWindow = static_cast<int32_t>(begin >> 14);
  while (static_cast<int64_t>(linear.size()) < lastWindow - firstWindow + 1) linear.push_back(currentOffset);
  uint32_t bin = binOf(begin, end);
  auto it = bins.find(bin);
  // Consecutive records in the same bin extend one chunk. The chunk list can be empty even when
  // the bin matches, because dropFront() may clear it, so that is checked before back().
  if (currentBin == bin && it != bins.end() && !it->second.empty()) {
    it->second.back().end = offset;
  } else {
    bins[bin].push_back({currentOffset, offset});
    currentBin = bin;
  }
  currentOffset = offset;
  lastBegin = begin;
  featureCount++;
}

// Appends to out without clearing it, and returns false for an empty range or when no chunk
// qualifies.
bool Tabix::Index::query(uint32_t begin, uint32_t end, std::vector<GenomeIndex::Chunk>& out) const {
  if (end <= begin) return false;
  int64_t minOffset = 0;
  if (!linear.empty()) {
    int64_t i = int64_t(begin >> 14) - firstWindow;
    // A begin before the first stored window uses the first entry, and one past the table uses the
    // last, so the index stays in range.
    i = std::clamp<int64_t>(i, 0, int64_t(linear.size()) - 1);
    minOffset = linear[i];
  }
  uint32_t last = end - 1;
  std::vector<GenomeIndex::Chunk> found;
  // At each level the bins overlapping the range have consecutive numbers, so one ordered walk of
  // the map covers them. For [0, 20000) the finest level visits bins 4681 and 4682. Coarser bins
  // must be searched too, since they hold the records that cross a finer window boundary.
  for (int shift : {29, 26, 23, 20, 17, 14}) {
    uint32_t f = shift == 29 ? 0 : first_bin_of_level(shift);
    auto it = bins.lower_bound(f + (begin >> shift));
    auto stop = bins.upper_bound(f + (last >> shift));
    for (; it != stop; ++it)
      for (const auto& c : it->second)
        // Nothing before the linear minimum can reach the range: start there,
        // as every reader of the format does.
        if (c.end > minOffset) found.push_back({std::max(c.begin, minOffset), c.end});
  }
  if (found.empty()) return false;
  // Chunks were gathered level by level, so their order here is not that of the data.
  GenomeIndex::mergeChunks(found, 0);
  out.insert(out.end(), found.begin(), found.end());
  return true;
}

// Appends the index of data that was placed after this contig's own records; map tells where the
// other file's offsets went.
void Tabix::Index::add(const ContigIndex& otherBase, const BlockMap& map) {
  const auto* other = dynamic_cast<const Tabix::Index*>(&otherBase);
  if (!other) throw std::logic_error("tabix index appended with an index of another form");
  if (other->featureCount <= 0) return;
  featureCount += other->featureCount;
  // The second argument is the shift that puts the other index's begin at the current end of this
  // one.
  OffsetTranslator tr(map, currentOffset - other->beginOffset);
  // t and u are one past the last window of this index and of the other. Windows below t keep
  // their own entries, which point to earlier data. With t = 6 and the other covering windows 8 to
  // 10, windows 6, 7 and 8 all take its entry 0, then 9 and 10 take entries 1 and 2.
  int64_t t = int64_t(firstWindow) + linear.size();
  int64_t u = int64_t(other->firstWindow) + other->linear.size();
  for (int64_t k = t; k < u; ++k)
    linear.push_back(tr(other->linear[std::max<int64_t>(0, k - other->firstWindow)]));
  currentOffset = tr(other->currentOffset);
  for (const auto& kv : other->bins) {
    if (kv.second.empty()) continue;
    auto& mine = bins[kv.first];
    for (const auto& c : kv.second) mine.push_back({tr(c.begin), tr(c.end)});
  }
  currentBin = bins.empty() ? -1 : int64_t(bins.rbegin()->first);
}

// Forgets the first records of the contig, whose data ends at offset, after which the index begins
// there.
void Tabix::Index::dropFront(int records, int64_t offset) {
  featureCount -= records;
  for (int64_t& e : linear) {
    // Entries do not decrease, so the first one at or past offset ends the work; smaller ones are
    // raised so that no query starts in the dropped data.
    if (e >= offset) break;
    e = offset;
  }
  for (auto& kv : bins) {
    auto& chunks = kv.second;
    size_t i = 0;
    while (i < chunks.size() && chunks[i].end <= offset) ++i;
    // Chunks wholly before offset go, and one that straddles it is cut. A bin left without chunks
    // stays in the map, so other code must accept empty bins.
    chunks.erase(chunks.begin(), chunks.begin() + i);
    if (!chunks.empty() && chunks.front().begin < offset) chunks.front().begin = offset;
  }
  beginOffset = offset;
}

void Tabix::Index::mergeSmallBins(int64_t minSpan, bool bgzf) {
  bool changed = false;
  for (int shift : kLevelShifts) {
    // A level whose first bin is f has 7f + 1 bins and so ends at 8f: 4681 to 37448 for the
    // finest, 1 to 8 for the coarsest one handled.
    uint32_t first = first_bin_of_level(shift), last = first * 8;
    auto it = bins.lower_bound(first);
    while (it != bins.end() && it->first <= last) {
      auto& chunks = it->second;
      if (chunks.empty()) {
        it = bins.erase(it);
        changed = true;
        continue;
      }
      // The span runs from the first chunk's begin to the last one's end, so chunks must stand in
      // offset order. A virtual offset keeps the block address above its low 16 bits; shifting
      // those away measures compressed bytes.
      int64_t span = bgzf ? (chunks.back().end >> 16) - (chunks.front().begin >> 16)
                          : chunks.back().end - chunks.front().begin;
      if (span < minSpan) {
        // The parent of bin b is (b - 1) >> 3, so 4681 to 4688 go to 585. Inserting into a
        // std::map leaves it and chunks valid, and the parent belongs to the next level, where it
        // is tested in turn with what it received.
        auto& parent = bins[(it->first - 1) >> 3];
        parent.insert(parent.end(), chunks.begin(), chunks.end());
        GenomeIndex::mergeChunks(parent, bgzf ? 16 : 0);
        it = bins.erase(it);
        changed = true;
        continue;
      }
      ++it;
    }
  }
  if (changed) {
    for (auto& kv : bins) kv.second.shrink_to_fit();
    // The bin that held the last chunk may be gone, so the next add() opens a new chunk.
    currentBin = -1;
  }
}

// ---------------------------------------------------------------------------
// Tabix
// ---------------------------------------------------------------------------

Tabix::Tabix(const IndexOptions& options) : GenomeIndex(options), minBinSpan_(options.sharded ? 0 : 65536) {}

GenomeIndex* Tabix::clone() const {
  // The kind picks the preset written at save time; without it a data name
  // with no known extension (a score file "x.txt.gz") gets no preset at all.
  auto* c = new Tabix(IndexOptions(kind(), false, false));
  c->setContigs(contigs_);
  c->header_ = header_;
  // The constructor derives this from its options, so the source's own value, possibly 0 for no
  // merging, must be put back.
  c->minBinSpan_ = minBinSpan_;
  return c;
}

GenomeIndex::ContigIndex* Tabix::newContigIndex(const char* name) const {
  auto* ci = new Index();
  if (name) ci->name = name;
  return ci;
}

namespace {

// Column numbers count from 1, as the format defines them.
struct Preset {
  const char* key;
  int32_t format, seq, begin, end, meta, skip;
};

constexpr Preset kPresets[] = {
    {"sam", 1, 3, 4, 4, '@', 0},
    {"vcf", 2, 1, 2, 2, '#', 0},
    {"bed", 0x10000, 1, 2, 3, '#', 0},
    {"gff", 0, 1, 4, 5, '#', 0},
};

// The preset key of a data file and whether the data is BGZF.
std::string preset_key(const char* dataPath, const std::string& kind, bool& bgzf) {
  std::string base = base_name(dataPath);
  std::string ext = last_extension(dataPath);
  bgzf = ext == "gz";
  // An explicit kind wins over the name, but bgzf has been set from the extension by then, as the
  // caller needs both.
  if (!kind.empty()) return kind;
  // Drops ".gz" to reach the inner extension: "calls.vcf.gz" gives "vcf". A name with no other dot
  // falls back to "vcf".
  if (bgzf) base.resize(base.size() - 3);
  size_t dot = base.rfind('.');
  return dot == std::string::npos ? "vcf" : base.substr(dot + 1);
}

bool ends_with(const std::string& s, const char* suffix) {
  // The length test comes first because s.size() - n would wrap around for a shorter s.
  size_t n = std::strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

}  // namespace

bool Tabix::save(const char* dataPath) {
  std::string path = index_path(dataPath, ".tbi");
  auto out = std::make_unique<BGZFHandle>();
  if (out->open_file(path.c_str(), "w") != 0) {
    fprintf(stderr, "Failed to create tabix file %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  IOHandle* h = out.get();
  // A half-written index must not stay beside the data looking complete.
  auto fail = [&](const char* fmt) {
    // The reason is read through h, so the message must be printed before out.reset() frees the
    // handle; the file is removed after that.
    fprintf(stderr, fmt, outputs::index_user_name(path, dataPath).c_str(), short_reason(h));
    out.reset();
    outputs::remove(path);
    return false;
  };

  bool bgzf;
  std::string key = preset_key(dataPath, kind_, bgzf);
  // The header is rebuilt from defaults, so nothing of a loaded one carries over. A key that
  // matches no preset leaves format and columns at 0.
  header_ = Header();
  for (const Preset& p : kPresets) {
    if (strcasecmp(p.key, key.c_str()) == 0) {
      header_.format = p.format;
      header_.sequenceColumn = p.seq;
      header_.beginColumn = p.begin;
      header_.endColumn = p.end;
      header_.metaChar = p.meta;
      header_.skipLines = p.skip;
    }
  }

  // Contigs listed twice share one index: write it once.
  std::vector<Index*> seqs;
  std::set<const ContigIndex*> seen;
  int64_t nameBytes = 0;
  for (const Contig& c : contigs_) {
    auto it = indexes_.find(c.name);
    // Contigs without an index are left out. The order of seqs is the order of both the names and
    // the records below, which is how a reader pairs them.
    if (it == indexes_.end() || !it->second || !seen.insert(it->second).second) continue;
    seqs.push_back(static_cast<Index*>(it->second));
    // The extra byte is the terminator: "chr1" and "chr2" make a block of 10.
    nameBytes += static_cast<int64_t>(std::strlen(c.name)) + 1;
  }
  header_.sequenceCount = static_cast<int32_t>(seqs.size());
  header_.nameBlockLength = static_cast<int32_t>(nameBytes);

  // Must run before the bins are counted and written. A span of 0 turns merging off.
  if (minBinSpan_ != 0) {
    for (auto& kv : indexes_) {
      auto* ci = static_cast<Index*>(kv.second);
      if (ci && ci->bins.size() > 1) ci->mergeSmallBins(minBinSpan_, bgzf);
    }
  }

  const Header& hd = header_;
  bool ok = write_int(h, hd.magic) && write_int(h, hd.sequenceCount) && write_int(h, hd.format) &&
            write_int(h, hd.sequenceColumn) && write_int(h, hd.beginColumn) && write_int(h, hd.endColumn) &&
            write_int(h, hd.metaChar) && write_int(h, hd.skipLines) && write_int(h, hd.nameBlockLength);
  if (!ok) return fail("Failed to save header to tabix file %s: %s\n");

  for (size_t i = 0; ok && i < seqs.size(); ++i) ok = write_text(h, seqs[i]->name);
  for (size_t i = 0; ok && i < seqs.size(); ++i) {
    const Index* ci = seqs[i];
    // The metadata bin: the span of the contig's chunks and its record count.
    int64_t first = -1, last = -1;
    for (const auto& kv : ci->bins)
      for (const auto& c : kv.second) {
        if (first < 0 || c.begin < first) first = c.begin;
        last = std::max(last, c.end);
      }
    // Left out when the contig has no chunks, or when a data bin already uses that number; the bin
    // count written next includes it.
    const bool meta = first >= 0 && ci->bins.count(kMetaBin) == 0;
    ok = write_int<int32_t>(h, static_cast<int32_t>(ci->bins.size() + (meta ? 1 : 0)));
    for (auto it = ci->bins.begin(); ok && it != ci->bins.end(); ++it) {
      ok = write_int<uint32_t>(h, it->first) && write_int<int32_t>(h, static_cast<int32_t>(it->second.size()));
      for (size_t j = 0; ok && j < it->second.size(); ++j)
        ok = write_int<uint64_t>(h, it->second[j].begin) && write_int<uint64_t>(h, it->second[j].end);
    }
    if (ok && meta)
      ok = write_int<uint32_t>(h, kMetaBin) && write_int<int32_t>(h, 2) && write_int<uint64_t>(h, uint64_t(first)) &&
           write_int<uint64_t>(h, uint64_t(last)) && write_int<uint64_t>(h, uint64_t(std::max(ci->featureCount, 0))) &&
           write_int<uint64_t>(h, 0);
    if (!ok) break;
    // The file has no field for firstWindow, so its table starts at window 0 and the leading
    // windows repeat the first entry. With firstWindow 2 and entries a, b the file gets a, a, a,
    // b.
    int64_t windows = int64_t(ci->linear.size()) + (ci->linear.empty() ? 0 : ci->firstWindow);
    ok = write_int<int32_t>(h, static_cast<int32_t>(windows));
    for (int64_t j = 0; ok && j < windows; ++j)
      ok = write_int<int64_t>(h, ci->linear[std::max<int64_t>(0, j - ci->firstWindow)]);
  }
  if (!ok) return fail("Failed to save indices to tabix file %s: %s\n");
  if (!write_int<int64_t>(h, unplaced_)) return fail("Failed to save trailer to tabix file %s: %s\n");
  // Data may still be buffered until the close, so a write error can first show up here.
  if (out->close() != 0) return fail("Failed to write to file %s: %s\n");
  return true;
}

bool Tabix::load(const char* dataPath) {
  // The old contents go before the file is opened, so a failed load does not leave the previous
  // index in place.
  clearContigs();
  header_ = Header();
  unplaced_ = 0;
  std::string path = index_path(dataPath, ".tbi");
  auto in = std::make_unique<BGZFHandle>();
  if (in->open_file(path.c_str(), "r") != 0) {
    fprintf(stderr, "Failed to open tabix file %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  IOHandle* h = in.get();
  // Without an explicit reason the message uses the handle's own; content errors pass theirs, as
  // the read itself succeeded.
  auto fail = [&](const char* fmt, const char* reason = nullptr) {
    fprintf(stderr, fmt, path.c_str(), reason ? reason : short_reason(h));
    return false;
  };
  const char* kHeaderMsg = "Failed to load header from tabix file %s: %s\n";
  const char* kIndicesMsg = "Failed to load indices from tabix file %s: %s\n";

  Header& hd = header_;
  if (!read_int(h, hd.magic)) return fail(kHeaderMsg);
  if (hd.magic != kMagic) {
    fprintf(stderr, "File %s is not a tabix file\n", path.c_str());
    return false;
  }
  if (!read_int(h, hd.sequenceCount) || !read_int(h, hd.format) || !read_int(h, hd.sequenceColumn) ||
      !read_int(h, hd.beginColumn) || !read_int(h, hd.endColumn) || !read_int(h, hd.metaChar) ||
      !read_int(h, hd.skipLines) || !read_int(h, hd.nameBlockLength))
    return fail(kHeaderMsg);
  if (hd.sequenceCount < 0 || hd.nameBlockLength < 0) return fail(kIndicesMsg, "file corrupted");

  // The 0x10000 bit flags the coordinate convention and is masked off to get the format number.
  // Formats other than 1 and 2 leave kind_ as it was.
  switch (hd.format & ~0x10000) {
    case 1: kind_ = "sam"; break;
    case 2: kind_ = "vcf"; break;
    default: break;
  }
  std::string base = base_name(dataPath);
  bool gvcfIndex = kind_ == "vcf" && (ends_with(base, ".g.vcf.gz") || ends_with(base, ".gvcf.gz"));

  std::vector<Index*> order;
  if (hd.sequenceCount > 0 && hd.nameBlockLength > 0) {
    int64_t bytes = 0;
    while (static_cast<int32_t>(order.size()) < hd.sequenceCount && bytes < hd.nameBlockLength) {
      std::string name;
      if (!read_text(h, name, 0xFF)) return fail(kIndicesMsg, h->error() ? nullptr : "invalid sequence name");
      bytes += static_cast<int64_t>(name.size()) + 1;
      auto ci = std::make_unique<Index>();
      ci->name = name;
      // Opposite extremes, so that the min and max taken over the chunks below yield the contig's
      // data extent.
      ci->beginOffset = std::numeric_limits<int64_t>::max();
      ci->currentOffset = 0;
      if (!registerLoaded(ci.get())) return fail(kIndicesMsg, "sequence named twice");
      // Ownership is given up after registration succeeds; on a refused name the unique_ptr still
      // frees the index.
      order.push_back(ci.release());
    }
    if (bytes != hd.nameBlockLength) return fail(kIndicesMsg, "name block length mismatch");
  }

  for (Index* ci : order) {
    int64_t metaCount = -1;  // the record count of the metadata bin, if any
    int32_t binCount;
    if (!read_int(h, binCount)) return fail(kIndicesMsg);
    if (binCount < 0) return fail(kIndicesMsg, "negative bin count");
    for (int32_t b = 0; b < binCount; ++b) {
      uint32_t bin;
      int32_t chunkCount;
      if (!read_int(h, bin) || !read_int(h, chunkCount)) return fail(kIndicesMsg);
      if (chunkCount < 0) return fail(kIndicesMsg, "negative chunk count");
      if (bin == kMetaBin) {
        // Metadata, not data: its second chunk holds the record counts.
        if (chunkCount != 2) return fail(kIndicesMsg, "invalid metadata bin");
        uint64_t v[4];
        for (uint64_t& x : v)
          if (!read_int(h, x)) return fail(kIndicesMsg);
        // The count must fit featureCount, which is 32 bits wide.
        if (v[2] > uint64_t(INT32_MAX)) return fail(kIndicesMsg, "invalid metadata bin");
        metaCount = int64_t(v[2]);
        continue;
      }
      auto& chunks = ci->bins[bin];
      chunks.clear();  // a bin read twice keeps its later chunks
      for (int32_t c = 0; c < chunkCount; ++c) {
        uint64_t cb, ce;
        if (!read_int(h, cb) || !read_int(h, ce)) return fail(kIndicesMsg);
        GenomeIndex::Chunk chunk{static_cast<int64_t>(cb), static_cast<int64_t>(ce)};
        // Offsets are stored unsigned; one with its top bit set turns negative in the signed chunk
        // and is refused.
        if (chunk.begin < 0 || chunk.end < 0) return fail(kIndicesMsg, "negative chunk offset");
        chunks.push_back(chunk);
        ci->beginOffset = std::min(ci->beginOffset, chunk.begin);
        ci->currentOffset = std::max(ci->currentOffset, chunk.end);
      }
      ci->featureCount += chunkCount;
    }
    // Without the metadata bin the chunk count stands in for the record count.
    if (metaCount >= 0) ci->featureCount = int32_t(metaCount);
    // Tells users of featureCount whether it is a real record count or just the number of chunks.
    ci->countKnown = metaCount >= 0;
    int32_t windows;
    if (!read_int(h, windows)) return fail(kIndicesMsg);
    if (windows < 0) return fail(kIndicesMsg, "negative window count");
    ci->firstWindow = 0;
    for (int32_t w = 0; w < windows; ++w) {
      int64_t off;
      if (!read_int(h, off)) return fail(kIndicesMsg);
      ci->linear.push_back(off);
    }
  }

  total_ = 0;
  for (Index* ci : order) {
    // gVCF indexes are coarsened on load, with a 262144-byte minimum span; the names tested above
    // end in ".gz", hence the BGZF measure.
    if (gvcfIndex && ci->bins.size() > 1) ci->mergeSmallBins(262144, true);
    total_ += static_cast<uint32_t>(ci->featureCount);
  }

  uint8_t trailer[8];
  int64_t n = h->read(trailer, sizeof(trailer));
  // The trailer is optional: 8 bytes are a little-endian count (bytes 1, 2, then zeros give 513),
  // a clean end of file leaves 0, and 1 to 7 bytes are an error.
  if (n == 8) {
    unplaced_ = 0;
    for (int i = 0; i < 8; ++i) unplaced_ |= int64_t(trailer[i]) << (8 * i);
  } else if (n != 0 || h->error()) {
    return fail("Failed to load trailer from tabix file %s: %s\n");
  }
  in->close();
  return true;
}
