// The FASTQ of split-read realignment, whose read names carry each
// sequence's origin ("TAG_MIDDLE_INDEX"), and the hit records the aligner's
// answers come back into.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "algo/TNsv/sv_records.h"

// Read-name tag -> number: RS 0, DS 1, IS 2, DD 3, ID 4, FS 5, FD 6.
const std::map<std::string, int, std::less<>>& SvTagTable();

// One aligner answer for one point of an "RS" list.
struct AlignHit {
  std::string contig;
  uint32_t pos = 2147483647;  // 2147483647: no hit
  int32_t mapq = 0;
  int32_t support = 0;
  double meanMapq = 0;
};

// One record per candidate: "TAG_<contig>_<i>" with the candidate sequence.
void WriteCandidateFastq(const std::vector<SVCandidate>& list, FILE* out, const char* tag);
// Two records per candidate: "TAG_L_<i>" (seq) then "TAG_R_<i>" (seq2).
void WriteCandidatePairFastq(const std::vector<SVCandidate>& list, FILE* out, const char* tag);
// "RS" records for the active points of one contig with mean mapping quality
// at least 5 and (length > minLen1 and support >= minSupport1) or (length >
// minLen2 and support >= minSupport2), support compared unsigned. The hit list
// is resized to the points, every position set to "no hit".
void WriteSplitReadFastq(const std::vector<PointMu*>& points, const char* contig,
                         const GroupList& groups, const PointMap& pointMap,
                         std::vector<AlignHit>& hits, FILE* out, int32_t minLen1,
                         int32_t minSupport1, int32_t minLen2, int32_t minSupport2);

// Cut a writable line in place at every tab (or `sep`), returning the field
// starts, an empty last field included.
std::vector<char*> SplitTabs(char* line);
std::vector<char*> SplitAt(char* line, char sep);

// Splits a realignment read name: tag before the first '_', index after the
// last '_', contig between them (contig names may hold '_'). False when the
// name has fewer than two '_' or the index is not a decimal number.
struct SplitReadNameParts {
  std::string_view tag;
  std::string_view contig;
  int32_t index = 0;
};
bool SplitReadName(std::string_view name, SplitReadNameParts& out);

// Aligner hits of one end of double-sequence candidates, per contig: entry 0
// and 1 are the two ends.
struct CandidateHit {
  uint32_t pos = 2147483647;
  std::vector<float> scores;
};
using CandidateHitMap = std::map<std::string, std::vector<CandidateHit>>;
// second / first of a two-value vector; -1 otherwise.
float HitRatio(const std::vector<float>& v);
// Keeps in `cand` the best partner of one end; `best` is held by the caller.
void PairCandidateHits(SVCandidate& cand, const CandidateHitMap& hitMap, float& best,
                       const std::vector<float>& hits, uint32_t pos, int32_t endFlag,
                       const std::string& contig);
