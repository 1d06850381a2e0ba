// The record lines of the structural-variant core: breakend pairs in bracket
// notation, imprecise symbolic DEL/DUP/INV/FUS lines and insertions, plus the
// parser of SV type selections. Every line is one formatted write; texts of
// any length are written whole.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "algo/TNsv/sv_qual_score.h"
#include "algo/TNsv/sv_records.h"

class FAHandle;
struct AlignHit;

// Set once before any line is written: true appends an empty normal-sample
// column to every record line.
extern bool hasNormalColumn;

extern const char* const kSvDel;
extern const char* const kSvIns;
extern const char* const kSvInv;
extern const char* const kSvDup;
extern const char* const kSvBnd;
extern const char* const kSvFus;

enum : int32_t { kSvTypeDel = 1, kSvTypeInv = 2, kSvTypeDup = 4, kSvTypeFus = 8, kSvTypeAll = -1 };

// The base at 1-based `pos` of `contig`; false without a handle or bases.
bool FetchRefBase(FAHandle* fa, const char* contig, uint32_t pos, char& out);

// The reference base at `pos`, else the anchor base of `p` next to its
// junction (first for a left clip, last for a right clip).
char BreakendRefBase(FAHandle* fa, const char* contig, int32_t pos, const PointMu& p);
// The two lines of one junction. a: breakend 1 is a left clip (kept segment
// right of pos1); b: breakend 2 is a right clip (kept segment left of pos2).
void PrintBNDPair(FILE* out, bool a, bool b, const std::string& ins1, const std::string& ins2,
                  const char* contig1, double score, double threshold, const char* contig2,
                  int32_t pos1, int32_t pos2, char ref1, char ref2, int32_t alt1, int32_t depth1,
                  int32_t alt2, int32_t depth2);
// One imprecise line over [min(a,b), max(a,b)+1]; REF is the reference base at
// POS when `fa` gives one, else `refBase`. Returns the characters written.
int PrintSymbolicSV(FILE* out, const char* type, const char* contig, uint32_t a, uint32_t b,
                    int32_t& counter, char refBase, FAHandle* fa = nullptr);
void PrintInversionCandidates(const std::vector<SVCandidate>& list, FILE* out, const char* type,
                              int32_t& counter, uint32_t minSize, uint32_t maxSize,
                              FAHandle* fa = nullptr);
void PrintDelDupCandidates(const std::vector<SVCandidate>& list, FILE* out, int32_t& counter,
                           uint32_t minSize, uint32_t maxSize, FAHandle* fa = nullptr);
void PrintPairedBreakpointSV(FILE* out, const char* contig1, const char* contig2, int32_t x,
                             int32_t y, int32_t shift, int32_t& counter, uint32_t minSize,
                             uint32_t maxSize, char firstBase, FAHandle* fa = nullptr);
// Symbolic lines from the aligner hits of split reads; every point not
// skipped adds ref+alt to `joined` and is consumed.
void PrintSplitReadHits(const std::map<std::string, std::vector<PointMu*>>& points,
                        const std::map<std::string, std::vector<AlignHit>>& hits, FILE* out,
                        int32_t& counter, GroupList& groups, std::vector<SplitSeq>& joined,
                        bool reportFusions, uint32_t minSize, uint32_t maxSize,
                        FAHandle* fa = nullptr);
// The score of a junction (negative sums become 0).
double JunctionScore(const BNDIndex& j, uint32_t distance, const QualScore& qs, bool fullWeight);
void PrintScoredJunction(BNDIndex& j, FILE* out, uint32_t distance, GroupList& groups,
                         const QualScore& qs, bool fullWeight, double threshold, FAHandle* fa,
                         const std::vector<std::string>& contigs);
void PrintInsertionSV(FILE* out, char insBase, const char* contig, int32_t pos, char refBase,
                      int32_t alt2, double score, double threshold, int32_t depth1, int32_t alt1,
                      int32_t depth2, int32_t& counter);

int32_t ParseSVType(const char* text, size_t length);
int32_t ParseSVTypeList(const char* text);
