/*
 * Builds, saves and loads the ".idx" index, whose contigs are stored either as fixed-width bins or
 * as interval trees. One type, chosen once per process for new indexes and taken from the header
 * on a load, decides which form newContigIndex creates. The linear form keeps one data offset per
 * bin plus a closing entry, and answers a query with everything from the first possible bin to the
 * contig's end. Saving first describes the finished data file in the header, then lets each contig
 * widen its bins, then writes the contigs in list order. Loading reads the same layout back and
 * checks it against the data file.
 */
#include "readdata/index/linear_index.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <stdexcept>

#include "base/error_format.h"
#include "output/output_file.h"
#include "base/strfmt.h"
#include "readdata/index/index_binio.h"
#include "readdata/index/interval_tree_index.h"

using namespace index_io;

// ---------------------------------------------------------------------------
// ChrIndex / LinearChrIndex
// ---------------------------------------------------------------------------

void ChrIndex::optimize(double) {}

bool LinearChrIndex::query(uint32_t begin, uint32_t end,
                           std::vector<GenomeIndex::Chunk>& out) const {
  // Records that began up to one longest feature before the range may still
  // reach into it.
  int64_t a = begin > static_cast<uint32_t>(std::max(longestFeature, 0))
                  ? int64_t(begin) - longestFeature
                  : 0;
  // With a width of 8000, a longest feature of 500 and a query from 100000, a is 99500, which lies
  // in bin 12. If firstBin is 10, the chunk starts at entry 2. A range before the first bin gives
  // a negative s and starts at entry 0.
  int64_t s = a / binWidth - firstBin;
  if (offsets.empty() || s >= static_cast<int64_t>(offsets.size())) return false;
  // The end of the query is not used: the chunk runs to the end of the contig's data, and the
  // reader stops once records begin past its range.
  out.push_back({offsets[std::max<int64_t>(s, 0)], offsets.back()});
  return true;
}

// The closing entry marks where the last bin's data stops. Queries take it as the chunk end, and
// optimize and write count on it being last.
void LinearChrIndex::end() { offsets.push_back(currentOffset); }

void LinearChrIndex::add(uint32_t begin, uint32_t end, int64_t offset) {
  checkOrder(begin);
  longestFeature = std::max(longestFeature, static_cast<int32_t>(end - begin));
  // Entry i holds the offset at which reading for bin firstBin + i begins, and wanted is the
  // number of entries up to this record's bin. With a width of 8000, a first record at 20000 sets
  // firstBin to 2. A next one at 45000 falls in bin 5, so wanted is 4 and bins 3, 4 and 5 all get
  // the offset where that record starts.
  int64_t b = begin / static_cast<uint32_t>(binWidth);
  int64_t wanted;
  if (offsets.empty()) {
    firstBin = static_cast<int32_t>(b);
    wanted = 1;
  } else {
    wanted = std::max<int64_t>(b - firstBin + 1, 1);
  }
  while (static_cast<int64_t>(offsets.size()) < wanted) offsets.push_back(currentOffset);
  // There can be one entry too many when end() was called before this record. If the record falls
  // in the same last bin the closing entry is cut off, and if it falls in the next bin that entry
  // simply becomes its start.
  if (static_cast<int64_t>(offsets.size()) > wanted) offsets.resize(wanted);
  // This must follow the filling of bins above, which needs the offset where the record starts,
  // not where it ends.
  currentOffset = offset;
  lastBegin = begin;
  featureCount++;
}

void LinearChrIndex::add(const ContigIndex& otherBase, const BlockMap& map) {
  const auto* other = dynamic_cast<const LinearChrIndex*>(&otherBase);
  if (!other) throw std::logic_error("linear index appended with an index of another form");
  // An index without records takes over the other's width. Otherwise the widths must agree, since
  // an entry's position in the vector stands for a genomic position only at a given width.
  if (featureCount == 0) binWidth = other->binWidth;
  if (binWidth != other->binWidth)
    throw std::runtime_error(
        qv::format(ERRFMT("Cannot append an index of bin width %d to one of bin width %d for contig %s\n"),
                   other->binWidth, binWidth, name.c_str()));
  OffsetTranslator tr(map, currentOffset - other->beginOffset);
  featureCount += other->featureCount;
  longestFeature = std::max(longestFeature, other->longestFeature);
  // Bins from t up to but excluding u are missing here and taken from other. If this index covers
  // bins 0 to 3 and other has entries for bins 5 and 6 plus its closing one, t is 4 and u is 7.
  // Bins 4 and 5 then get other's first entry and bin 6 its second. A bin present in both keeps
  // its earlier offset. The closing entry of other is left out, so end() has to be called on the
  // joined index.
  int64_t t = int64_t(firstBin) + offsets.size();
  int64_t u = int64_t(other->firstBin) + int64_t(other->offsets.size()) - 1;
  for (int64_t k = t; k < u; ++k)
    offsets.push_back(tr(other->offsets[std::max<int64_t>(0, k - other->firstBin)]));
  currentOffset = tr(other->currentOffset);
}

void LinearChrIndex::dropFront(int records, int64_t offset) {
  featureCount -= records;
  // Entries are in file order, so the loop can stop at the first one not before the cut. With a
  // cut at 500, entries 100, 300 and 700 become 500, 500 and 700. Their number stays the same,
  // because it fixes which bin each belongs to.
  for (int64_t& e : offsets) {
    if (e >= offset) break;
    e = offset;
  }
  beginOffset = offset;
}

void LinearChrIndex::optimize(double density) {
  if (offsets.size() < 2 || binWidth == 128000) return;
  int64_t span = offsets.back() - offsets.front();
  int64_t widest = 0;
  for (size_t i = 1; i < offsets.size(); ++i) widest = std::max(widest, offsets[i] - offsets[i - 1]);
  // The factor is how many times wider a bin may become until the fullest one holds about density
  // records of average size. For a density of 100, a span of 1,000,000 bytes, 10,000 records and a
  // widest bin of 2,000 bytes it is 5, so a width of 8000 becomes 40000. A density of 0 leaves the
  // bins as they are.
  double denom = double(widest) * double(featureCount);
  if (!(denom > 0)) return;
  double dd = std::floor(density * double(span) / denom);
  if (!(dd > 1)) return;
  // Bins may not grow past what the 32-bit width field can hold.
  dd = std::min(dd, double(INT32_MAX / binWidth));
  int64_t d = static_cast<int64_t>(dd);
  if (d <= 1) return;
  int64_t n = static_cast<int64_t>(offsets.size());
  // This rounds up the number of wide bins, counted from position 0. With 8 entries, firstBin 2
  // and d 5, the narrow bins end at number 8, so 9 bins make 2 wide ones. Wide bin 0 takes entry
  // 0, and wide bin 1 takes entry 3, which is narrow bin 5.
  int64_t m = (n + firstBin - 2 + d) / d;
  std::vector<int64_t> widened;
  widened.reserve(m + 1);
  for (int64_t k = 0; k < m; ++k) {
    int64_t i = std::max<int64_t>(0, k * d - firstBin);
    widened.push_back(offsets[std::min<int64_t>(i, n - 1)]);
  }
  widened.push_back(offsets.back());
  offsets.swap(widened);
  binWidth = static_cast<int32_t>(binWidth * d);
  firstBin = 0;
}

bool LinearChrIndex::write(IOHandle* out) const {
  // A contig index that never got its closing entry ends where its data ends.
  std::vector<int64_t> entries = offsets;
  if (entries.empty()) entries.push_back(currentOffset);
  // The file has no field for firstBin, so its bins count from 0 and the leading ones repeat the
  // first entry. With firstBin 2 and 3 entries, n is 4 and five offsets are written, from entries
  // 0, 0, 0, 1 and 2.
  int32_t n = static_cast<int32_t>(entries.size()) + firstBin - 1;
  if (!write_text(out, name) || !write_int<int32_t>(out, binWidth) || !write_int<int32_t>(out, n) ||
      !write_int<int32_t>(out, longestFeature) || !write_int<int32_t>(out, 0) ||
      !write_int<int32_t>(out, featureCount))
    return false;
  for (int32_t i = 0; i <= n; ++i)
    if (!write_int<int64_t>(out, entries[std::max(0, i - firstBin)])) return false;
  return true;
}

bool LinearChrIndex::read(IOHandle* in) {
  int32_t n, reserved;
  if (!read_text(in, name) || !read_int(in, binWidth) || !read_int(in, n) ||
      !read_int(in, longestFeature) || !read_int(in, reserved) || !read_int(in, featureCount))
    return false;
  // A width of 0 would divide by zero in queries; a negative count has no
  // offsets to read.
  if (binWidth <= 0 || n < 0 || n == INT32_MAX) {
    errno = EINVAL;
    return false;
  }
  // Stored bins start at position 0, whatever firstBin was when the index was written.
  firstBin = 0;
  offsets.clear();
  // Grown as the offsets arrive: a hostile count cannot allocate more than
  // the file holds.
  for (int64_t i = 0; i <= n; ++i) {
    int64_t v;
    if (!read_int(in, v)) return false;
    // Entries are file offsets in file order: no negative or decreasing ones.
    if (v < 0 || (!offsets.empty() && v < offsets.back())) return errno = EINVAL, false;
    offsets.push_back(v);
  }
  // With n at least 0 the loop has read one or more entries, so front() and back() exist.
  beginOffset = offsets.front();
  currentOffset = offsets.back();
  return true;
}

// ---------------------------------------------------------------------------
// LinearIndex
// ---------------------------------------------------------------------------

namespace {

// 0 means that no type has been chosen yet.
std::atomic<int32_t> process_index_type{0};

bool starts_with(const std::string& s, const char* prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// Status of a data file: size and modification time in seconds.
bool data_status(const char* path, int64_t& size, int64_t& mtime) {
  struct stat st;
  if (stat(path, &st) != 0) return false;
  size = st.st_size;
  mtime = st.st_mtime;
  return true;
}

}  // namespace

// The environment is consulted until a value has been stored, so later changes to VCF_INDEX_TYPE
// have no effect. Anything but the two known types falls back to the linear form. If threads race,
// the first stored value wins and all of them return it.
int32_t LinearIndex::processIndexType() {
  int32_t t = process_index_type.load(std::memory_order_acquire);
  if (t != 0) return t;
  const char* env = std::getenv("VCF_INDEX_TYPE");
  t = env ? static_cast<int32_t>(std::strtol(env, nullptr, 10)) : 1;
  if (t != kTypeLinear && t != kTypeIntervalTree) t = kTypeLinear;
  // Every thread computes the same value from the environment.
  int32_t expected = 0;
  process_index_type.compare_exchange_strong(expected, t, std::memory_order_acq_rel);
  return process_index_type.load(std::memory_order_acquire);
}

LinearIndex::LinearIndex(const IndexOptions& options)
    : GenomeIndex(options),
      binWidth_(options.gvcf ? 128000 : 8000),
      density_(options.sharded ? 0.0 : 100.0) {
  // Sharded runs get a density of 0, which keeps optimize from widening bins. Partial indexes
  // therefore keep equal widths and can be appended.
  header_.type = processIndexType();
}

GenomeIndex* LinearIndex::clone() const {
  auto* c = new LinearIndex(IndexOptions("", false, false));
  c->setContigs(contigs_);
  c->header_ = header_;
  c->density_ = density_;
  c->binWidth_ = binWidth_;
  // Loaded or optimised contigs may have another width than binWidth_. Taking the width of the
  // first contig index found lets new contig indexes of the clone start out with the same bins.
  if (header_.type == kTypeLinear) {
    for (const auto& kv : indexes_) {
      if (const auto* lc = dynamic_cast<const LinearChrIndex*>(kv.second)) {
        c->binWidth_ = lc->binWidth;
        break;
      }
    }
  }
  return c;
}

GenomeIndex::ContigIndex* LinearIndex::newContigIndex(const char* name) const {
  ContigIndex* ci;
  if (header_.type == kTypeLinear)
    ci = new LinearChrIndex(binWidth_);
  else
    ci = new IntervalTreeChrIndex();
  // load passes a null name, because the contig's own read fills it in.
  if (name) ci->name = name;
  return ci;
}

bool LinearIndex::save(const char* dataPath) {
  int64_t size, mtime;
  // An output of this run is still under its temporary name: its size and
  // time are that file's, which the rename keeps.
  if (!data_status(outputs::for_reading(dataPath).c_str(), size, mtime)) {
    fprintf(stderr, "%s: %s\n", dataPath, std::strerror(errno));
    return false;
  }
  header_.dataPath = dataPath;
  header_.dataSize = size;
  header_.dataTime = mtime * 1000;
  header_.flags = 0;
  auto& props = header_.properties;
  // A header that was loaded or cloned already has "DICT:" entries. They are removed before being
  // rebuilt from the contig list, or each save would add them again.
  props.erase(std::remove_if(props.begin(), props.end(),
                             [](const auto& p) { return starts_with(p.first, "DICT:"); }),
              props.end());
  for (const Contig& c : contigs_) props.emplace_back(std::string("DICT:") + c.name, qv::format("%u", c.length));
  for (auto& kv : indexes_)
    if (kv.second) static_cast<ChrIndex*>(kv.second)->optimize(density_);

  std::string path = index_path(dataPath, ".idx");
  std::unique_ptr<IOHandle> out(IOHandle::create(path.c_str(), "w"));
  if (!out) {
    fprintf(stderr, "Failed to create index file %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  // A half-written index must not stay beside the data looking complete.
  auto fail = [&](const char* fmt) {
    fprintf(stderr, fmt, outputs::index_user_name(path, dataPath).c_str(), out->error() ? out->strerror() : "file truncated");
    out->close();
    out.reset();
    outputs::remove(path);
    return false;
  };
  const Header& h = header_;
  // load reads these fields one after another without any tags, so order and widths must stay in
  // step with it.
  bool ok = write_int<int32_t>(out.get(), h.magic) && write_int<int32_t>(out.get(), h.type) &&
            write_int<int32_t>(out.get(), h.version) && write_text(out.get(), h.dataPath) &&
            write_int<int64_t>(out.get(), h.dataSize) && write_int<int64_t>(out.get(), h.dataTime) &&
            write_text(out.get(), h.text) && write_int<int32_t>(out.get(), h.flags) &&
            write_int<int32_t>(out.get(), static_cast<int32_t>(h.properties.size()));
  for (size_t i = 0; ok && i < h.properties.size(); ++i)
    ok = write_text(out.get(), h.properties[i].first) && write_text(out.get(), h.properties[i].second);
  if (!ok) return fail("Failed to save header to index file %s: %s\n");

  // Contigs listed twice share one index: write it once.
  std::vector<const ChrIndex*> records;
  std::set<const ContigIndex*> seen;
  for (const Contig& c : contigs_) {
    // Going by the contig list, not the map, writes the records in contig order. Contigs without
    // an index are left out, so the count is known only after this loop.
    auto it = indexes_.find(c.name);
    if (it != indexes_.end() && it->second && seen.insert(it->second).second)
      records.push_back(static_cast<const ChrIndex*>(it->second));
  }
  ok = write_int<int32_t>(out.get(), static_cast<int32_t>(records.size()));
  for (size_t i = 0; ok && i < records.size(); ++i) ok = records[i]->write(out.get());
  if (!ok) return fail("Failed to save indices to index file %s: %s\n");

  // Buffered data may reach the file only at the close, so a failure here counts as a failed save
  // and the index is removed.
  if (out->close() != 0) {
    fprintf(stderr, ERRFMT("Failed to close file %s: %s\n"), path.c_str(), out->strerror());
    out.reset();
    outputs::remove(path);
    return false;
  }
  return true;
}

bool LinearIndex::load(const char* dataPath) {
  clearContigs();
  header_ = Header();
  std::string path = index_path(dataPath, ".idx");
  std::unique_ptr<IOHandle> in(IOHandle::create(path.c_str(), "r"));
  if (!in) {
    fprintf(stderr, "Failed to open index file %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  IOHandle* h = in.get();
  auto header_fail = [&]() {
    fprintf(stderr, "Failed to load header from index file %s: %s\n", path.c_str(), short_reason(h));
    return false;
  };
  auto not_index = [&]() {
    fprintf(stderr, "File %s is not an index file\n", path.c_str());
    return false;
  };
  Header& hd = header_;
  if (!read_int(h, hd.magic)) return header_fail();
  // The magic is tested before anything else is read, so a foreign file is reported as such and
  // not as a damaged header.
  if (hd.magic != kMagic) return not_index();
  if (!read_int(h, hd.type)) return header_fail();
  if (hd.type != kTypeLinear && hd.type != kTypeIntervalTree) return not_index();
  if (!read_int(h, hd.version) || !read_text(h, hd.dataPath) || !read_int(h, hd.dataSize) ||
      !read_int(h, hd.dataTime) || !read_text(h, hd.text) || !read_int(h, hd.flags))
    return header_fail();
  if (hd.version > 2) {
    int32_t count;
    if (!read_int(h, count) || count < 0) return header_fail();
    for (int32_t i = 0; i < count; ++i) {
      std::string k, v;
      if (!read_text(h, k) || !read_text(h, v)) return header_fail();
      hd.properties.emplace_back(std::move(k), std::move(v));
    }
  } else {
    // Older layouts have no general property list. Flag 0x8000 announces pairs of contig name and
    // 32-bit length, which are turned into "DICT:" properties so that the code below handles one
    // shape only. The flag is cleared because the header no longer has that layout.
    if (hd.flags & 0x8000) {
      int32_t count;
      if (!read_int(h, count) || count < 0) return header_fail();
      for (int32_t i = 0; i < count; ++i) {
        std::string k;
        int32_t len;
        if (!read_text(h, k) || !read_int(h, len)) return header_fail();
        hd.properties.emplace_back("DICT:" + k, qv::format("%d", len));
      }
      hd.flags &= ~0x8000;
    }
    hd.version = kVersion;
  }

  int64_t size, mtime;
  if (!data_status(dataPath, size, mtime)) {
    fprintf(stderr, "%s: %s\n", dataPath, std::strerror(errno));
    return false;
  }
  // A different size rejects the index, while newer data only draws a warning. Both sides of the
  // time comparison are whole seconds times 1000, so an untouched file compares equal.
  if (size != hd.dataSize) {
    fprintf(stderr, "File size mismatch in index header %s\n", path.c_str());
    return false;
  }
  if (mtime * 1000 > hd.dataTime) fprintf(stderr, "Warning: outdated index file %s\n", path.c_str());

  for (const auto& p : hd.properties) {
    if (!starts_with(p.first, "DICT:")) continue;
    // The name points at the key text inside the map, which stays in place as further names are
    // added. The property string itself is not used for it.
    const char* key = mapName(p.first.substr(5));
    contigs_.push_back(Contig{key, 0, static_cast<uint32_t>(std::strtoul(p.second.c_str(), nullptr, 10))});
  }

  auto record_fail = [&]() {
    fprintf(stderr, "%s: %s\n", path.c_str(),
            h->error() ? h->strerror() : errno == EINVAL ? "invalid contig record" : "file truncated");
    return false;
  };
  int32_t records;
  if (!read_int(h, records)) return record_fail();
  for (int32_t i = 0; i < records; ++i) {
    // The type read from the header is already in header_, so newContigIndex creates the form the
    // file holds.
    std::unique_ptr<ChrIndex> ci(static_cast<ChrIndex*>(newContigIndex(nullptr)));
    // Cleared so that an EINVAL left by an earlier call is not reported as an invalid contig
    // record.
    errno = 0;
    if (!ci->read(h)) return record_fail();
    std::string name = ci->name;
    // Ownership passes to the index only on success. For a duplicate, ci is not released and still
    // frees the object on return.
    if (!registerLoaded(ci.get())) {
      fprintf(stderr, "%s: contig %s is indexed twice\n", path.c_str(), name.c_str());
      return false;
    }
    ci.release();
  }
  total_ = 0;
  for (const auto& kv : indexes_)
    if (kv.second) total_ += static_cast<uint32_t>(kv.second->featureCount);
  in->close();
  return true;
}
