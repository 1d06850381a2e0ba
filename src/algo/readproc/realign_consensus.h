// Consensus candidates of a target and how well the reads fit them: mismatch
// sums of a read laid on a text, the search for the best candidate (serial,
// or in chunks on the task pool when large), and the left alignment of the
// single indel of a read's or a candidate's CIGAR.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

class AlignedRead;
class Read;
class thread_coop;
struct VCFLine;

struct Consensus {
  int32_t start = -1;  // index in text where the CIGAR begins
  int32_t mismatchSum = 0;
  std::vector<uint32_t> cigar;
  std::string text;  // reference text of the window before `start`
};

// The reads that fit the best candidate better: indexes in altReads and the
// text index of their first unclipped base.
struct ConsensusFit {
  int32_t best = -1;  // candidate index, -1 for none
  std::vector<std::pair<int32_t, int32_t>> reads;
};

namespace realign {

constexpr int32_t kNoLimit = 2147483647;

// The read's unclipped bases laid ungapped on `text` from index
// read.pos - leftMostIndex + offset: the quality of every base differing from
// an A/C/G/T text base (both A/C/G/T), 99 per base outside the text. Checked
// against `limit` after every fourth base.
int32_t mismatchSumIgnoringCigar(const Read& read, const char* text, int32_t textLen, int32_t leftMostIndex,
                                 int32_t leadingClips, int32_t trailingClips, int32_t offset, int32_t limit);
// Quality of the bases differing from `ref` in the read's own match blocks.
int32_t alignedMismatchSum(const Read& read, const char* ref, int32_t refLen, int32_t leftMostIndex);
// Best placement of the read's unclipped bases in `text`: its text index and
// score. The current place wins ties.
std::pair<int32_t, int32_t> findBestOffset(const std::string& text, int32_t leftMostIndex, const AlignedRead& read);

ConsensusFit findBestConsensus(int32_t leftMostIndex, const std::vector<AlignedRead*>& altReads,
                               std::vector<Consensus>& candidates);
ConsensusFit findBestConsensusCoop(thread_coop* pool, int32_t leftMostIndex, const std::vector<AlignedRead*>& altReads,
                                   std::vector<Consensus>& candidates, uint32_t chunkSize);
// Scores candidates [first, end) into their rows of `positions`
// (candidates x reads, INT32_MIN = not recorded), lowering `bestSum`.
void findBestConChunk(int32_t leftMostIndex, const std::vector<AlignedRead*>& altReads,
                      std::vector<Consensus>& candidates, std::vector<int32_t>& positions, size_t first, size_t end,
                      std::atomic<int>& bestSum);

// Shifts the one indel of `cigar` left as far as the bases allow (ref:
// reference text of length refLen, read: the aligned bases; refIndex and
// readIndex where the CIGAR begins). A CIGAR without exactly one I or D comes
// back unchanged.
std::vector<uint32_t> leftAlignIndel(const std::vector<uint32_t>& cigar, const char* ref, int32_t refLen,
                                     const char* read, int32_t readLen, int32_t refIndex, int32_t readIndex);

void printConsensus(FILE* out, const Consensus& c);

// The candidate of a one-base-padded known insertion or deletion at
// reference position pos. Throws std::runtime_error for equal lengths.
Consensus createConsensus(const std::string& ref, int32_t leftMostIndex, int32_t pos, int32_t refLen,
                          const std::string& alt);
// The candidate of a read carrying exactly one indel (its clip-free CIGAR).
bool consensusFromRead(const std::string& ref, int32_t leftMostIndex, const AlignedRead& read, Consensus& out);
// Places the read (first unclipped base at text index b) on the candidate's
// indel: a new start and CIGAR, or an empty CIGAR when it keeps its own
// alignment. False only for a candidate CIGAR of another shape.
bool updateReadToConsensus(const Consensus& c, int32_t leftMostIndex, AlignedRead& read, int32_t b);
// True when the new alignments leave fewer columns where mismatches
// dominate (or there were none).
bool reducesMismatchColumns(const std::vector<AlignedRead*>& altReads, const std::string& ref, int32_t leftMostIndex,
                            FILE* trace);

// Known-indel candidates (one-base-padded insertions and deletions touching
// a read to clean and a covered position), appended unless their text is in
// `texts`. covered[i]: position leftMostIndex + i lies under a read to clean.
void knownCandidates(const std::string& ref, int32_t leftMostIndex, int64_t left, int64_t right,
                     const std::vector<uint8_t>& covered, const std::vector<Read*>& toClean,
                     const std::vector<VCFLine*>& lines, std::set<std::string>& texts, std::vector<Consensus>& cands);
// Splits the reads into those matching the reference and the AlignedReads of
// the others (owned by the caller), adding the candidates of reads with one
// indel. Returns the summed raw mismatch score of the non-duplicates.
int64_t readCandidates(const std::string& ref, int32_t leftMostIndex, const std::vector<Read*>& toClean,
                       std::vector<Read*>& refReads, std::vector<AlignedRead*>& altReads,
                       std::set<std::string>& texts, std::vector<Consensus>& cands, FILE* dbg);
// The best candidate must lower the summed mismatch quality by 5.0 (x10).
bool worthRealigning(int64_t totalRawMismatchSum, int32_t bestMismatchSum);
int32_t realignedMapq(int32_t mapq);

}  // namespace realign
