/*
 * Loads the index of a CRAM file and turns a region into the place where reading starts. load()
 * first rebuilds the index files if the mode asks for it, then serves from one of them: the
 * ".crai" lines parsed into `refs`, or a ".bai" held in `bai`. Whether `bai` is set tells which
 * one is in use, and the lookups branch on it. find() and unmappedStart() look at `refs` alone,
 * and find() relies on the order loadFile() sorts it into.
 */
#include "readdata/cram/cram_index.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "base/error_format.h"
#include "base/strfmt.h"
#include "readdata/cram/cram_handle.h"
#include "readdata/cram/cram_index_helper.h"

namespace {

[[noreturn]] void fail_load(const std::string& name) {
  throw std::runtime_error(qv::format(ERRFMT("Failed to load index file %s\n"), name.c_str()));
}

// The whole file through zlib, which passes plain text through unchanged.
// A read error or a gzip stream cut short fails the load: a partial index
// would silently serve fewer reads.
std::string read_all(const std::string& name) {
  gzFile f = gzopen(name.c_str(), "rb");
  if (!f) fail_load(name);
  std::string text;
  char buf[65536];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) text.append(buf, size_t(n));
  // A gzip stream cut short can end with a count of 0 rather than a negative one, so the stream's
  // own state is asked too. That has to happen before gzclose, which frees it.
  int err = Z_OK;
  gzerror(f, &err);
  gzclose(f);
  if (n < 0 || (err != Z_OK && err != Z_STREAM_END)) fail_load(name);
  return text;
}

bool exists(const std::string& name) { return access(name.c_str(), F_OK) == 0; }

// Read once per process: text without leading digits counts as 0, an unset
// variable as 1 (the ".crai" wins).
int crai_first() {
  static const int value = [] {
    const char* v = getenv("cram_index_crai_first");
    return v ? atoi(v) : 1;
  }();
  return value;
}

// Container first, then slice, which is the order in the file. Lines of one slice compare as
// equal, so only a stable sort keeps them as written.
bool sort_key_less(const cram_index_node& a, const cram_index_node& b) {
  return a.container != b.container ? a.container < b.container : a.slice < b.slice;
}

}  // namespace

// A null mode counts as 0, and so does text without leading digits: the index is only loaded.
CramIndex::CramIndex(const std::string& p, const char* mode, FAHandle* ref)
    : BamIndexBase(p), buildMode(mode ? atoi(mode) : 0), reference(ref) {}

int CramIndex::load(const std::string& dataPath) {
  const std::string name = dataPath + ".crai";
  const std::string baiName = dataPath + ".bai";
  if (buildMode >= 2 || (buildMode == 1 && !exists(name))) {
    CRAMImpl h(dataPath);
    h.openFile("r");
    h.setReference(reference);
    h.readHeader();
    // Copied out while the handle is open, because the conversion needs it after close().
    const int nRef = h.getHeader()->targetCount;
    std::vector<std::array<int64_t, 2>> counts;
    h.buildIndex(&counts);
    h.close();
    // The counts go by position: entry k belongs to the k-th line of the ".crai" just written.
    convertCraiToBai(name.c_str(), baiName.c_str(), nRef, &counts);
  }
  // This choice is also made after a rebuild, when both files may be there. With
  // cram_index_crai_first at 0 a ".crai" is still used if there is no ".bai".
  if ((crai_first() != 0 || !exists(baiName)) && exists(name)) {
    loadFile(name);
    return 0;
  }
  if (!exists(baiName))
    throw std::runtime_error(
        qv::format(ERRFMT("Failed to find index file for %s, either .crai or .bai\n"), dataPath.c_str()));
  auto b = std::make_unique<BamIndex>(dataPath, 0, "0");
  b->load(dataPath);
  b->print(stderr);
  // The members change only once the ".bai" has loaded, so a throw above leaves the former index
  // in place.
  refs.clear();
  loadedFrom = b->loadedFrom;
  bai = std::move(b);
  return 0;
}

// Parses into a local map and swaps it in at the end, so a malformed file throws with refs, bai
// and loadedFrom as they were. Blank lines are skipped, and the last line may lack its newline.
void CramIndex::loadFile(const std::string& name) {
  const std::string text = read_all(name);
  std::map<int32_t, std::vector<cram_index_node>> lists;
  size_t at = 0;
  while (at < text.size()) {
    size_t eol = text.find('\n', at);
    if (eol == std::string::npos) eol = text.size();
    std::string line = text.substr(at, eol - at);
    at = eol + 1;
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    int64_t v[6];
    const char* p = line.c_str();
    int got = 0;
    for (; got < 6; ++got) {
      char* end;
      // strtoll reports overflow through errno and does not reset it, hence the zero before each
      // number. A number must stop at a blank or at the end of the line: "12x" breaks off the
      // scan.
      errno = 0;
      v[got] = strtoll(p, &end, 10);
      if (end == p || errno != 0 || (*end && !strchr(" \t\r", *end))) break;
      p = end;
    }
    while (*p && strchr(" \t\r", *p)) ++p;
    // Fewer than six numbers, or anything but blanks after the sixth, fails the whole file.
    if (got != 6 || *p) fail_load(name);
    if (v[0] < -1 || v[0] > INT32_MAX) {
      fprintf(stderr, "Malformed index file, refid %d\n", int(std::max<int64_t>(v[0], INT32_MIN)));
      fail_load(name);
    }
    for (int k = 1; k < 6; ++k)
      if (v[k] < 0) fail_load(name);
    cram_index_node n{int32_t(v[0]), v[1], v[2], v[3], v[4], v[5]};
    // A reference's lines may recur after another's (multi-reference
    // slices): they add to its list rather than replace it.
    lists[n.refid].push_back(n);
  }
  // find() takes the first slice that fits, so each list must be in file order whatever the order
  // of the lines.
  for (auto& [id, l] : lists) std::stable_sort(l.begin(), l.end(), sort_key_less);
  refs.swap(lists);
  bai.reset();
  loadedFrom = name;
}

void CramIndex::checkAgainst(int32_t nTargets, int64_t fileSize) const {
  if (bai) return bai->checkAgainst(nTargets, fileSize);
  // The map is ordered, so its last key is the largest id and one test covers them all. With
  // nTargets 3, a largest id of 2 passes and 3 fails; an index holding only -1 passes too.
  if (refs.empty() || refs.rbegin()->first < nTargets) return;
  fprintf(stderr, "Malformed index file, refid %d\n", refs.rbegin()->first);
  fail_load(loadedFrom);
}

// Needs the derived result type, and empties it first so that a reused one keeps nothing of an
// earlier query. A ".crai" fills `node` and returns 0, or 1 when no slice is found; a ".bai" fills
// `chunks`.
int CramIndex::query(int tid, int beg, int end, BamIndexBase::IndexQueryResult* out) {
  auto* r = dynamic_cast<IndexQueryResult*>(out);
  if (!r) throw std::invalid_argument("CramIndex::query needs a CramIndex::IndexQueryResult");
  r->node = nullptr;
  r->chunks.clear();
  if (bai) {
    if (tid >= 0) return bai->query(tid, beg, end, r->chunks);
    const int64_t off = bai->getNoCoorOffset(true).first;
    // Equal begin and end: the chunk marks a starting point, not a range. Without an offset the
    // result stays empty, and the return is still 0.
    if (off >= 0) r->chunks.push_back(BamIndex::Chunk{uint64_t(off), uint64_t(off)});
    return 0;
  }
  r->node = tid < -1 ? nullptr : find(tid, beg, end);
  return r->node ? 0 : 1;
}

bool CramIndex::seekPoint(int tid, int beg, int end, SeekPoint* out) const {
  if (!bai) {
    const cram_index_node* n = find(tid, beg, end);
    if (!n) return false;
    *out = SeekPoint{n->container, n->slice, false};
    return true;
  }
  if (tid < 0) return unmappedPoint(out);
  // Asked to the end of the reference: the first chunk is then the earliest
  // slice from which reading forward reaches the region.
  std::vector<BamIndex::Chunk> chunks;
  bai->query(tid, beg, INT32_MAX, chunks);
  // A virtual offset splits at bit 16: 65536002 is container offset 1000 (1000 * 65536 = 65536000)
  // and slice number 2.
  if (chunks.empty()) return false;
  *out = SeekPoint{int64_t(chunks.front().begin >> 16), int64_t(chunks.front().begin & 0xffff), true};
  return true;
}

bool CramIndex::unmappedPoint(SeekPoint* out) const {
  if (!bai) {
    const cram_index_node* n = unmappedStart();
    if (!n) return false;
    *out = SeekPoint{n->container, n->slice, false};
    return true;
  }
  // The last slice of the last reference holding any: the reads without
  // a reference follow it.
  const int64_t off = bai->getNoCoorOffset(true).first;
  if (off < 0) return false;
  *out = SeekPoint{off >> 16, off & 0xffff, true};
  return true;
}

// A slice with start 101 and span 50 covers 0-based positions 100 to 149, so the test below is 150
// > beg: beg 149 takes it, beg 150 moves on. As `end` plays no part, the slice returned need not
// overlap the region.
const cram_index_node* CramIndex::find(int tid, int beg, int end) const {
  auto it = refs.find(tid);
  if (tid < -1 || it == refs.end() || it->second.empty()) return nullptr;
  const auto& l = it->second;
  // Positions mean nothing without a reference, so the first slice is the answer.
  if (tid < 0) return &l.front();
  (void)end;
  // Reads are sorted by start, so every read of a slice before the first
  // one reaching beg ends before beg. A slice of reads that cover no
  // reference base (placed unmapped reads) still holds its start position.
  for (const cram_index_node& n : l)
    if (n.start - 1 + std::max<int64_t>(n.span, 1) > beg) return &n;
  return &l.back();
}

const cram_index_node* CramIndex::unmappedStart() const {
  auto un = refs.find(-1);
  if (un != refs.end() && !un->second.empty()) return &un->second.front();
  // No slice is listed under -1, so every list is searched for the greatest container and slice;
  // the last reference id need not hold it.
  const cram_index_node* best = nullptr;
  for (const auto& [id, l] : refs)
    for (const cram_index_node& n : l)
      if (!best || sort_key_less(*best, n)) best = &n;
  return best;
}

int64_t CramIndex::size() const {
  int64_t n = 0;
  for (const auto& [id, l] : refs) n += int64_t(l.size());
  return n;
}

// Compares line by line at equal positions, references in ascending order, so one extra line can
// make those after it differ as well. Indexes of different kinds are unequal without a look at
// their content. A null `out` gives the result without printing.
int CramIndex::compare(const CramIndex& other, FILE* out) const {
  if (bai && other.bai) return bai->compare(*other.bai, out) ? 1 : 0;
  if (bool(bai) != bool(other.bai)) {
    if (out) fputs("different in index format\n", out);
    return 0;
  }
  auto flat = [](const CramIndex& x) {
    std::vector<cram_index_node> all;
    for (const auto& [id, l] : x.refs) all.insert(all.end(), l.begin(), l.end());
    return all;
  };
  const auto a = flat(*this), b = flat(other);
  auto same = [](const cram_index_node& x, const cram_index_node& y) {
    return x.refid == y.refid && x.start == y.start && x.span == y.span && x.container == y.container &&
           x.slice == y.slice && x.size == y.size;
  };
  auto print = [&](char side, const cram_index_node& n) {
    if (out)
      fprintf(out, "%c index %d\t%ld\t%ld\t%ld\t%ld\t%ld\n", side, n.refid, long(n.start), long(n.span),
              long(n.container), long(n.slice), long(n.size));
  };
  int equal = 1;
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    if (i < a.size() && i < b.size() && same(a[i], b[i])) continue;
    equal = 0;
    if (i < a.size()) print('<', a[i]);
    if (i < b.size()) print('>', b[i]);
  }
  return equal;
}
