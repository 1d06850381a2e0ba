/*
 * Keeps the per-contig indexes of one data file and picks the index format for that file. A
 * name-keyed map owns the contig indexes, and its keys also hold the strings that the ordered
 * contig list points to, so the two are filled and cleared together. The factories look at
 * existing data first and fall back to the path's extension. The rest are helpers for merging file
 * chunks, translating offsets and taking paths apart.
 */
#include "readdata/index/genome_index.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "output/index_names.h"
#include "readdata/index/linear_index.h"
#include "readdata/index/tabix.h"

// ---------------------------------------------------------------------------
// ContigIndex
// ---------------------------------------------------------------------------

void GenomeIndex::ContigIndex::begin(int64_t offset) {
  beginOffset = offset;
  currentOffset = offset;
}

void GenomeIndex::ContigIndex::end() {}

void GenomeIndex::ContigIndex::checkOrder(uint32_t begin) const {
  // An index built from unsorted records would silently miss them in
  // queries; this is a bug of the caller, so it stops the run.
  if (begin < lastBegin) throw std::logic_error("s >= pos");
}

// ---------------------------------------------------------------------------
// GenomeIndex
// ---------------------------------------------------------------------------

GenomeIndex::GenomeIndex(const IndexOptions& options)
    : kind_(options.kind), sharded_(options.sharded), gvcf_(options.gvcf) {}

GenomeIndex::~GenomeIndex() { clearContigs(); }

// Deletes the owned indexes before their pointers are dropped. The contig list goes too, since its
// names point into the map's keys.
void GenomeIndex::clearContigs() {
  for (auto& kv : indexes_) delete kv.second;
  indexes_.clear();
  contigs_.clear();
  total_ = 0;
}

// Null means either an unknown name or one that was only mapped and has no index yet.
const GenomeIndex::ContigIndex* GenomeIndex::contigIndex(const std::string& name) const {
  auto it = indexes_.find(name);
  return it == indexes_.end() ? nullptr : it->second;
}

// An existing entry stays untouched, index included. The returned pointer lasts as long as the
// entry, because map nodes do not move on insertion.
const char* GenomeIndex::mapName(const std::string& name) {
  return indexes_.emplace(name, nullptr).first->first.c_str();
}

// Takes ownership of ci unless it throws. A name already mapped by setContigs has a null entry,
// which is filled here without a second entry in the contig list.
void GenomeIndex::addContigIndex(ContigIndex* ci) {
  auto pib = indexes_.emplace(ci->name, ci);
  if (pib.second) {
    contigs_.push_back(Contig{pib.first->first.c_str(), 0, 0});
  } else {
    // One contig has at most one contig index: the writers register each
    // contig once, when it ends.
    if (pib.first->second) throw std::logic_error("!pib.first->second");
    pib.first->second = ci;
  }
  total_ += static_cast<uint32_t>(ci->featureCount);
}

// On false the duplicate is not taken over and still belongs to the caller. Testing first keeps a
// repeated name in a loaded index from reaching the throw in addContigIndex.
bool GenomeIndex::registerLoaded(ContigIndex* ci) {
  auto it = indexes_.find(ci->name);
  if (it != indexes_.end() && it->second) return false;
  addContigIndex(ci);
  return true;
}

void GenomeIndex::setContigs(const std::vector<Contig>& contigs) {
  // Copy the names first: the caller's list may point into our own keys.
  std::vector<std::string> names;
  names.reserve(contigs.size());
  for (const Contig& c : contigs) names.emplace_back(c.name ? c.name : "");
  contigs_ = contigs;
  for (size_t i = 0; i < contigs_.size(); ++i) contigs_[i].name = mapName(names[i]);
}

// Joins chunks whose offsets meet in the same block of 1 << shift. With shift 16, 0x10000-0x18000
// and 0x1f000-0x25000 both touch block 1 and become 0x10000-0x25000, gap included.
void GenomeIndex::mergeChunks(std::vector<Chunk>& chunks, unsigned shift) {
  if (chunks.size() < 2) return;
  std::sort(chunks.begin(), chunks.end(), [](const Chunk& a, const Chunk& b) {
    return a.begin != b.begin ? a.begin < b.begin : a.end < b.end;
  });
  size_t cur = 0;
  for (size_t i = 1; i < chunks.size(); ++i) {
    if ((chunks[i].begin >> shift) <= (chunks[cur].end >> shift)) {
      chunks[cur].end = std::max(chunks[cur].end, chunks[i].end);
    } else {
      // cur stays below i, so compacting in place never overwrites an unread chunk.
      chunks[++cur] = chunks[i];
    }
  }
  chunks.resize(cur + 1);
}

namespace {

enum class DataKind { kUnknown, kBGZF, kPlain };

// Looks at the first bytes of existing data: a gzip member with an extra
// field is BGZF. Missing, unreadable or empty data is unknown.
DataKind sniff_data(const char* path) {
  // Reading standard input here would eat the data.
  if (std::strcmp(path, "-") == 0) return DataKind::kUnknown;
  IOHandle* h = IOHandle::create_unwrapped(path, "r");
  if (!h) return DataKind::kUnknown;
  uint8_t magic[4] = {};
  int64_t n = h->read(magic, sizeof(magic));
  delete h;
  if (n <= 0) return DataKind::kUnknown;
  // Bit 4 of the flags byte marks the extra field. Gzip data without it counts as plain.
  if (n == 4 && magic[0] == 0x1f && magic[1] == 0x8b && magic[2] == 8 && (magic[3] & 4))
    return DataKind::kBGZF;
  return DataKind::kPlain;
}

}  // namespace

// Content outranks the name: uncompressed data called x.gz gets a LinearIndex. The caller owns the
// result.
GenomeIndex* GenomeIndex::create(const char* dataPath, const IndexOptions& options) {
  switch (sniff_data(dataPath)) {
    case DataKind::kBGZF:
      return new Tabix(options);
    case DataKind::kPlain:
      return new LinearIndex(options);
    case DataKind::kUnknown:
      break;
  }
  return createForOutput(dataPath, options);
}

GenomeIndex* GenomeIndex::createForOutput(const char* dataPath, const IndexOptions& options) {
  if (last_extension(dataPath) == "gz") return new Tabix(options);
  return new LinearIndex(options);
}

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------

int64_t OffsetTranslator::operator()(int64_t x) const {
  if (map_.empty()) return x + shift_;
  // The last key at or below x decides the shift. With 100 -> 110 and 200 -> 230, 150 gives 160,
  // 200 gives 230, and 50 borrows the first key's shift to give 60.
  auto it = map_.upper_bound(x);
  if (it == map_.begin()) return x + (it->second - it->first);  // before the first key
  --it;
  return x + (it->second - it->first);
}

std::string index_path(const char* dataPath, const char* suffix) {
  return std::string(dataPath) + suffix;
}

std::string vcf_index_path(const std::string& outputPath) {
  return index_names::index_of(outputPath, index_names::Format::kVcf);
}

std::string base_name(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? std::string(slash + 1) : std::string(path);
}

// Searching the base name alone keeps a dot in a directory from counting: "a.vcf.gz" gives "gz",
// "dir.gz/out" gives an empty string.
std::string last_extension(const char* path) {
  std::string base = base_name(path);
  size_t dot = base.rfind('.');
  return dot == std::string::npos ? std::string() : base.substr(dot + 1);
}
