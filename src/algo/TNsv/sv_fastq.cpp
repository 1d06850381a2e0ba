/*
 * Turns candidate and clip sequences into FASTQ records whose names lead back to their source, and
 * takes such names apart again. The index in a name is the entry's place in the list it was
 * written from, so that list must keep its order until the aligner's answers are matched up. For
 * candidates with two sequences, hits of both ends are scored as a pair and the best pair is kept
 * in the candidate.
 */
#include "algo/TNsv/sv_fastq.h"

#include <cstring>

const std::map<std::string, int, std::less<>>& SvTagTable() {
  static const std::map<std::string, int, std::less<>> table = {
      {"RS", 0}, {"DS", 1}, {"IS", 2}, {"DD", 3}, {"ID", 4}, {"FS", 5}, {"FD", 6}};
  return table;
}

// The quality line repeats the bases: every base letter is a valid quality
// character, and the aligner ignores them for this work.
static void WriteRecord(FILE* out, const char* tag, const char* middle, size_t i,
                        const std::string& seq) {
  fprintf(out, "@%s_%s_%zu\n%s\n+\n%s\n", tag, middle, i, seq.c_str(), seq.c_str());
}

void WriteCandidateFastq(const std::vector<SVCandidate>& list, FILE* out, const char* tag) {
  for (size_t i = 0; i < list.size(); ++i) WriteRecord(out, tag, list[i].contig.c_str(), i, list[i].seq);
}

void WriteCandidatePairFastq(const std::vector<SVCandidate>& list, FILE* out, const char* tag) {
  for (size_t i = 0; i < list.size(); ++i) {
    WriteRecord(out, tag, "L", i, list[i].seq);
    WriteRecord(out, tag, "R", i, list[i].seq2);
  }
}

void WriteSplitReadFastq(const std::vector<PointMu*>& points, const char* contig,
                         const GroupList& groups, const PointMap& pointMap,
                         std::vector<AlignHit>& hits, FILE* out, int32_t minLen1,
                         int32_t minSupport1, int32_t minLen2, int32_t minSupport2) {
  hits.resize(points.size());
  // An entry kept by resize still holds its old position, so the whole list is reset and not just
  // the new entries.
  for (AlignHit& h : hits) h.pos = 2147483647;
  for (size_t i = 0; i < points.size(); ++i) {
    const PointMu& p = *points[i];
    if (!IsActive(p, groups)) continue;
    const double m = double(p.tmapq) / p.rct;
    // Written as a negation so that NaN, from 0 / 0 when rct is 0, is skipped too. A tmapq of 50
    // over 10 reads gives 5.0 and passes.
    if (!(m >= 5.0)) continue;
    const uint32_t s = GroupSupport(groups, pointMap, p);
    const int64_t len = int64_t(p.alt.size());
    if (!((len > minLen1 && s >= uint32_t(minSupport1)) || (len > minLen2 && s >= uint32_t(minSupport2))))
      continue;
    // The name carries i, the place in points and not a count of records, so skipped points leave
    // gaps and hits[i] stays the slot for this answer.
    WriteRecord(out, "RS", contig, i, p.alt);
    hits[i].support = int32_t(s);
    hits[i].meanMapq = m;
  }
}

std::vector<char*> SplitAt(char* line, char sep) {
  std::vector<char*> fields;
  fields.push_back(line);
  // The loop steps past each terminator it writes, so "a,,b" cut at ',' gives "a", "" and "b", and
  // an empty line gives one empty field. The fields point into the line and live only as long as
  // it does.
  for (char* p = line; *p; ++p) {
    if (*p == sep) {
      *p = '\0';
      fields.push_back(p + 1);
    }
  }
  return fields;
}

std::vector<char*> SplitTabs(char* line) { return SplitAt(line, '\t'); }

// "DS_chr1_alt_12" gives tag DS, contig chr1_alt and index 12. Tag and contig are views into the
// name, and out is written only on success.
bool SplitReadName(std::string_view name, SplitReadNameParts& out) {
  const size_t first = name.find('_');
  const size_t last = name.rfind('_');
  if (first == std::string_view::npos || first == last) return false;
  std::string_view digits = name.substr(last + 1);
  // Nine digits reach at most 999999999, so the sum below cannot overflow an int32_t.
  if (digits.empty() || digits.size() > 9) return false;
  int32_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out.tag = name.substr(0, first);
  out.contig = name.substr(first + 1, last - first - 1);
  out.index = v;
  return true;
}

float HitRatio(const std::vector<float>& v) { return v.size() == 2 ? v[1] / v[0] : -1.0f; }

void PairCandidateHits(SVCandidate& cand, const CandidateHitMap& hitMap, float& best,
                       const std::vector<float>& hits, uint32_t pos, int32_t endFlag,
                       const std::string& contig) {
  const float c = HitRatio(hits);
  // Lower ratios are better: scores {60, 30} give 0.5. A hit without exactly two scores has ratio
  // -1 and so ranks ahead of those with non-negative ratios.
  if (!(c < cand.pairBound)) return;
  auto it = hitMap.find(contig);
  if (it == hitMap.end() || endFlag < 0 || size_t(endFlag) >= it->second.size()) return;
  const CandidateHit& partner = it->second[size_t(endFlag)];
  if (partner.pos == 2147483647) return;
  // With endFlag 0 the partner must lie strictly after pos, otherwise strictly before it; equal
  // positions never pair.
  if (endFlag == 0 ? !(partner.pos > pos) : !(partner.pos < pos)) return;
  const float sum = HitRatio(partner.scores) + c;
  // Ratios 0.2 and 0.5 make 0.7. The strict comparison keeps the earlier pair on a tie, and best
  // must be carried from call to call for one candidate.
  if (sum < best) {
    best = sum;
    cand.pos1 = int32_t(partner.pos);
    cand.pos2 = int32_t(pos);
    cand.orientation = endFlag;
    cand.contig = contig;
    cand.hits1 = partner.scores;
    cand.hits2 = hits;
  }
}
