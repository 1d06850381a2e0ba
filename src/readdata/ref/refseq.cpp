/*
 * Fills a transcript table from a tab-separated text file and answers region queries on it. load
 * splits and checks one line at a time and files each coding transcript under its contig and its
 * gene; findTranscripts scans one contig's list, and getGenes turns the hits into their genes.
 * Lists and query results hold plain pointers, while owned_ and genesByName own the objects, so
 * the table must outlive whatever a query returned.
 */
#include "readdata/ref/refseq.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

namespace {

// strtol stops at the first character that does not fit a number, and nothing is reported: "12abc"
// gives 12, an empty column gives 0.
int32_t toInt(const std::string& s) { return int32_t(std::strtol(s.c_str(), nullptr, 10)); }

// Every comma-separated piece, the empty piece after a trailing comma
// included, is one number.
std::vector<int32_t> toList(const std::string& s) {
  std::vector<int32_t> out;
  size_t pos = 0;
  while (true) {
    size_t comma = s.find(',', pos);
    out.push_back(toInt(s.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos)));
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return out;
}

int cdsStat(const std::string& s) {
  if (s == "none") return 0;
  if (s == "unk") return 1;
  if (s == "incmpl") return 2;
  if (s == "cmpl") return 3;
  return -1;
}

}  // namespace

bool RefSeqTranscript::overlaps(int32_t begin, int32_t end) const {
  // Both ranges are half-open, so touching is not overlapping: a span [100, 200) and a region
  // [200, 300) fail at 200 < 200.
  if (!(txStart < end && begin < txEnd)) return false;
  for (int32_t k = 0; k < exonCount && size_t(k) < exonStarts.size() && size_t(k) < exonEnds.size(); ++k)
    if (exonStarts[size_t(k)] < end && begin < exonEnds[size_t(k)]) return true;
  return false;
}

bool RefSeqTable::load(const char* path) {
  FILE* f = std::fopen(path, "r");
  if (!f) {
    std::fprintf(stderr, "Failed to open RefSeq file %s, %s\n", path, std::strerror(errno));
    return false;
  }
  char* buf = nullptr;
  size_t cap = 0;
  ssize_t n;
  bool ok = true;
  int32_t kept = 0, exons = 0;
  while ((n = getline(&buf, &cap, f)) > 0) {
    if (buf[0] == '#') continue;
    std::string line(buf, size_t(n));
    while (!line.empty() && line.back() == '\n') line.pop_back();
    std::vector<std::string> col;
    size_t pos = 0;
    while (true) {
      size_t tab = line.find('\t', pos);
      col.push_back(line.substr(pos, tab == std::string::npos ? std::string::npos : tab - pos));
      if (tab == std::string::npos) break;
      pos = tab + 1;
    }
    if (col.size() < 16) {
      std::fprintf(stderr, "Failed to parse transcripts in RefSeq file %s, expecting at least 16 columns\n", path);
      ok = false;
      break;
    }
    auto t = std::make_unique<RefSeqTranscript>();
    t->bin = toInt(col[0]);
    t->name = col[1];
    t->strand = col[3] == "+" ? -1 : 1;
    t->txStart = toInt(col[4]);
    t->txEnd = toInt(col[5]);
    t->cdsStart = toInt(col[6]);
    t->cdsEnd = toInt(col[7]);
    t->exonCount = toInt(col[8]);
    t->exonStarts = toList(col[9]);
    t->exonEnds = toList(col[10]);
    t->score = toInt(col[11]);
    t->exonFrames = toList(col[15]);
    // "10,20," with an exonCount of 2 was read as {10, 20, 0}; the cut drops the piece after the
    // last comma. Lists that are too short stay short and are refused below.
    for (auto* v : {&t->exonStarts, &t->exonEnds, &t->exonFrames})
      if (t->exonCount >= 0 && v->size() > size_t(t->exonCount)) v->resize(size_t(t->exonCount));
    t->cdsStartStat = cdsStat(col[13]);
    t->cdsEndStat = cdsStat(col[14]);
    if (t->cdsStartStat < 0 || t->cdsEndStat < 0) {
      std::fprintf(stderr, "Unknown cds stat descr at line \"%s\" in RefSeq file %s\n", line.c_str(), path);
      ok = false;
      break;
    }
    if (t->exonCount < 0 || t->exonStarts.size() != size_t(t->exonCount) ||
        t->exonEnds.size() != size_t(t->exonCount) || t->exonFrames.size() != size_t(t->exonCount)) {
      std::fprintf(stderr,
                   "Exon starts or ends or frames count does not match exonCount at line \"%s\" in RefSeq file %s\n",
                   line.c_str(), path);
      ok = false;
      break;
    }
    // Non-coding transcripts are left out only after the checks above, so a malformed line fails
    // the load even if it would have been skipped.
    if (t->cdsStartStat <= 1 || t->cdsEndStat <= 1 || t->cdsStart == t->cdsEnd) continue;
    auto& slot = genesByName[col[12]];
    if (!slot) {
      slot = std::make_unique<RefSeqGene>();
      slot->name = col[12];
      // The [] above has already inserted the new entry, so size() counts it: the first gene gets
      // 0, the second 1.
      slot->id = int32_t(genesByName.size() - 1);
    }
    t->gene = slot.get();
    slot->transcripts.push_back(t.get());
    auto it = transcriptsByContig.try_emplace(col[2]).first;
    // Points into the map's key, which stays in place as further contigs are added, because
    // std::map nodes do not move.
    t->contig = it->first.c_str();
    it->second.push_back(t.get());
    kept++;
    exons += t->exonCount;
    // The move empties t, so this comes after its last use; the pointers stored above stay valid
    // because the object itself does not move.
    owned_.push_back(std::move(t));
  }
  std::free(buf);
  std::fclose(f);
  if (!ok) return false;
  // Ids run from 0 without gaps, so every slot gets a gene. After a failed load, genes and the two
  // counts are left as they were.
  genes.assign(genesByName.size(), nullptr);
  for (auto& [name, g] : genesByName) genes[size_t(g->id)] = g.get();
  transcriptCount = kept;
  exonCount = exons;
  return true;
}

bool RefSeqTable::findTranscripts(const std::string& contig, int32_t begin, int32_t end,
                                  std::vector<const RefSeqTranscript*>& out) const {
  out.clear();
  auto it = transcriptsByContig.find(contig);
  if (it == transcriptsByContig.end()) return false;
  for (const RefSeqTranscript* t : it->second)
    if (t->overlaps(begin, end)) out.push_back(t);
  return !out.empty();
}

bool RefSeqTable::getGenes(const std::string& contig, int32_t begin, int32_t end,
                           std::vector<const RefSeqGene*>& out, bool everyTranscript) const {
  out.clear();
  std::vector<const RefSeqTranscript*> ts;
  // The result can be ignored: ts is empty when nothing was found.
  findTranscripts(contig, begin, end, ts);
  std::set<const RefSeqGene*> seen;
  for (const RefSeqTranscript* t : ts)
    if (everyTranscript || seen.insert(t->gene).second) out.push_back(t->gene);
  return !out.empty();
}
