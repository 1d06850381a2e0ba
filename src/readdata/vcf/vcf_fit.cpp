#include "readdata/vcf/vcf_fit.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>

#include "base/error_format.h"
#include "base/strfmt.h"
#include "readdata/index/genome_index.h"
#include "readdata/index/tabix.h"
#include "readdata/io/bgzf_handle.h"
#include "readdata/io/iohandle.h"
#include "readdata/ref/fasta.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_header.h"

namespace vcf_fit {

// Lines longer than this are only needed up to their first column here.
constexpr int64_t kProbe = 4096;

std::mutex g_warnedMutex;
std::set<std::string> g_warned;

// The command that makes the index again, as the user would type it.
std::string remakeCommand(const std::string& path, bool tabix) {
  if (tabix) return "make it again with: tabix -f -p vcf " + path;
  return "remove " + path + ".idx and index the file again (bgzip " + path + " && tabix -p vcf " + path + ".gz)";
}

// The first column of the line at the stream's position, which moves to the
// next line. "" at the end of the data; false when the line cannot be read.
bool nextFirstColumn(IOHandle* in, std::string& column) {
  column.clear();
  char buf[kProbe];
  int64_t n = in->read_until(buf, kProbe - 1, '\n');
  if (n < 0) return false;
  int64_t end = 0;
  while (end < n && buf[end] != '\t' && buf[end] != '\n' && buf[end] != '\r') ++end;
  column.assign(buf, size_t(end));
  // A lone line end still counts as data.
  if (n > 0 && column.empty()) column = "\n";
  // The rest of a line longer than the probe.
  while (n == kProbe - 1 && buf[n - 1] != '\n') {
    n = in->read_until(buf, kProbe - 1, '\n');
    if (n < 0) return false;
  }
  return true;
}

// What lies at `offset`: the first column of the line that starts there.
bool firstColumnAt(IOHandle* in, int64_t offset, std::string& column) {
  column.clear();
  if (in->seek(offset, SEEK_SET) < 0) return false;
  return nextFirstColumn(in, column);
}

// True when the byte before `offset` ends a line (or nothing precedes it, or
// it lies in the previous compressed block, where only the line read at the
// offset can tell).
bool startsLine(IOHandle* in, int64_t offset, bool bgzf) {
  if (offset == 0 || (bgzf && (offset & 0xffff) == 0)) return true;
  if (in->seek(offset - 1, SEEK_SET) < 0) return false;
  char c = 0;
  return in->read(&c, 1) == 1 && c == '\n';
}

// The message and its explanation without the last line end: whoever prints
// an exception's text ends the line.
std::string explained(const std::string& message, const std::string& explanation) {
  std::string text = with_explanation(message, explanation);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

void refuse(const std::string& path, const std::string& reason) {
  throw std::runtime_error(explained(qv::format(ERRFMT("Failed to load index for %s\n"), path.c_str()), reason));
}

void warnOlder(const std::string& path, const std::string& indexPath) {
  struct stat data, idx;
  if (stat(path.c_str(), &data) != 0 || stat(indexPath.c_str(), &idx) != 0) return;
  if (idx.st_mtim.tv_sec > data.st_mtim.tv_sec ||
      (idx.st_mtim.tv_sec == data.st_mtim.tv_sec && idx.st_mtim.tv_nsec >= data.st_mtim.tv_nsec))
    return;
  std::lock_guard<std::mutex> lock(g_warnedMutex);
  if (!g_warned.insert(indexPath).second) return;
  std::fprintf(stderr, "Warning: The index file is older than the data file: %s\n", indexPath.c_str());
}

}  // namespace vcf_fit

using namespace vcf_fit;

void checkVcfIndexFits(const std::string& path, const GenomeIndex& index) {
  const bool tabix = dynamic_cast<const Tabix*>(&index) != nullptr;
  const std::string indexPath = path + (tabix ? ".tbi" : ".idx");
  std::unique_ptr<IOHandle> in(IOHandle::create(path.c_str(), "r"));
  // Unreadable data is the reader's own error, reported where it reads.
  if (!in) return;
  const bool bgzf = dynamic_cast<BGZFHandle*>(in.get()) != nullptr;

  VCFHeader header;
  header.read(in.get());
  std::set<std::string, std::less<>> declared;
  for (const auto& [assembly, list] : header.getContigsByAssembly())
    for (const Contig& c : list) declared.emplace(c.name);

  int64_t last = -1;
  std::string column;
  for (const Contig& c : index.contigs()) {
    const GenomeIndex::ContigIndex* ci = index.contigIndex(c.name);
    if (!ci) continue;
    std::vector<GenomeIndex::Chunk> chunks;
    if (!ci->query(0, 1u << 29, chunks) || chunks.empty()) continue;
    int64_t first = chunks.front().begin;
    for (const GenomeIndex::Chunk& k : chunks) {
      first = std::min(first, k.begin);
      last = std::max(last, k.end);
    }
    const bool read = firstColumnAt(in.get(), first, column);
    if (!read || column != c.name || !startsLine(in.get(), first, bgzf)) {
      std::string found = !read             ? "an offset the file does not have"
                          : column.empty()  ? "the end of the file"
                          : column != c.name ? (column.size() < 64 && column != "\n" ? "a line of " + column
                                                                                     : "the middle of a line")
                                             : "the middle of a line";
      // A contig the header does not declare is one more sign of an index
      // made for another file; alone it is the data's own matter (a file
      // without contig lines for some of its records), not the index's.
      const std::string undeclared =
          !declared.empty() && !declared.count(c.name) ? ", a contig the header does not declare," : "";
      refuse(path, qv::format("the index %s does not belong to %s: the first record it gives for contig %s%s lies at "
                              "%s; %s",
                              indexPath.c_str(), path.c_str(), c.name, undeclared.c_str(), found.c_str(),
                              remakeCommand(path, tabix).c_str()));
    }
  }
  if (last >= 0) {
    bool read = firstColumnAt(in.get(), last, column);
    // Comment lines may follow the records (partial outputs end with some);
    // only a record after the last indexed one counts.
    for (int skipped = 0; read && !column.empty() && column[0] == '#' && skipped < 1024; ++skipped)
      read = nextFirstColumn(in.get(), column);
    if (!read || !column.empty())
      refuse(path, qv::format("the index %s does not cover %s: the file holds records after the last one it indexes "
                              "(the index belongs to another or an older file); %s",
                              indexPath.c_str(), path.c_str(), remakeCommand(path, tabix).c_str()));
  }
  if (tabix) warnOlder(path, indexPath);
}

void requireContigInReference(const FAHandle* ref, VCFCache& vcf, const std::string& who) {
  if (!ref) return;
  const GenomeIndex& index = vcf.index();
  std::string mine;
  int holding = 0, shared = 0;
  std::vector<std::string> foreign;
  int64_t foreignRecords = 0;
  bool counted = true;
  for (const Contig& c : index.contigs()) {
    const GenomeIndex::ContigIndex* ci = index.contigIndex(c.name);
    if (!ci || ci->featureCount <= 0) continue;
    if (holding++ == 0) mine = c.name;
    if (ref->index().entries.count(std::string_view(c.name))) {
      ++shared;
      continue;
    }
    foreign.emplace_back(c.name);
    foreignRecords += ci->featureCount;
    counted = counted && ci->countKnown;
  }
  if (holding == 0) return;
  if (shared > 0) {
    if (foreign.empty()) return;
    // Records the reference cannot place are skipped by every reader: say
    // so once, so that a call set half renamed is not taken as complete.
    std::lock_guard<std::mutex> lock(g_warnedMutex);
    if (!g_warned.insert("contigs:" + vcf.path()).second) return;
    const std::string more =
        foreign.size() > 1 ? qv::format(" (and %d more)", int(foreign.size()) - 1) : std::string();
    if (counted)
      std::fprintf(stderr,
                   "Warning: %s: %lld records of %s lie on contigs the reference does not have, and are ignored: "
                   "%s%s\n",
                   who.c_str(), static_cast<long long>(foreignRecords), vcf.path().c_str(), foreign.front().c_str(),
                   more.c_str());
    else
      std::fprintf(stderr, "Warning: %s: records of %s lie on contigs the reference does not have, and are ignored: "
                   "%s%s\n",
                   who.c_str(), vcf.path().c_str(), foreign.front().c_str(), more.c_str());
    return;
  }
  const std::vector<std::string>& names = ref->index().names;
  const std::string theirs = names.empty() ? std::string("none") : names.front();
  const std::string more = [](int n) { return n > 0 ? qv::format(" (and %d more)", n) : std::string(); }(holding - 1);
  const std::string refMore =
      names.size() > 1 ? qv::format(" (and %d more)", int(names.size()) - 1) : std::string();
  throw std::invalid_argument(explained(
      qv::format(ERRFMT("%s: Contigs in vcf %s are not compatible with reference"), who.c_str(),
                 vcf.path().c_str()),
      qv::format("no contig holding records in %s is in the reference %s: the file has %s%s, the reference %s%s; use "
                 "the file made for this reference, or rename its contigs (bcftools annotate --rename-chrs) and index "
                 "it again",
                 vcf.path().c_str(), ref->path().c_str(), mine.c_str(), more.c_str(), theirs.c_str(),
                 refMore.c_str())));
}

void requireContigLinesFit(const FAHandle* ref, VCFCache& vcf, const std::string& who, bool strict) {
  if (!ref) return;
  std::vector<Contig> contigs;
  ContigMap map;
  ref->getContigs(contigs, map);
  if (!vcf.checkContigs(contigs, map, strict))
    throw std::invalid_argument(who + ": Contigs in vcf " + vcf.path() + " are not compatible with reference");
}

std::unique_ptr<VCFCache> openFittingVcf(const FAHandle* ref, const std::string& path, const std::string& who,
                                         ContigLines lines) {
  auto vcf = std::make_unique<VCFCache>(path.c_str());
  if (lines != ContigLines::kUnchecked) requireContigLinesFit(ref, *vcf, who, lines == ContigLines::kStrict);
  requireContigInReference(ref, *vcf, who);
  return vcf;
}

void requireRecordContigsInReference(VCFCache& vcf, const std::map<std::string, int>& refMap) {
  const GenomeIndex& index = vcf.index();
  std::string first;
  int foreign = 0;
  for (const Contig& c : index.contigs()) {
    const GenomeIndex::ContigIndex* ci = index.contigIndex(c.name);
    if (!ci || ci->featureCount <= 0 || refMap.count(c.name)) continue;
    if (foreign++ == 0) first = c.name;
  }
  if (foreign == 0) return;
  throw std::invalid_argument(explained(
      "contigs in vcf " + vcf.path() + " are not compatible with the reference",
      qv::format("%s has records on contig %s%s, which the reference does not have; give the file made against this "
                 "reference",
                 vcf.path().c_str(), first.c_str(),
                 foreign > 1 ? qv::format(" (and %d more contigs)", foreign - 1).c_str() : "")));
}
