// Base-sequence operations of the structural-variant core: complements,
// exact overlaps near two breakpoints, the merge of two clipped points and
// the joining of sequence pairs. Sequences are upper-case A, C, G, T, N.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "algo/TNsv/sv_records.h"

// A<->T, C<->G, N->N; anything else is reported on stderr and gives 'N'.
char ComplementBase(char b);
// Reverse complement; a byte that is not one of the five letters is reported
// and copied unchanged.
std::string ReverseComplementBuf(const char* bases, size_t length);
std::string ReverseComplement(std::string_view s);

// ref/alt joined across the breakpoint: alt+ref for a left clip ('L'),
// ref+alt for a right clip; `split` is the number of bases before it.
std::string JoinClipParts(std::string_view ref, char side, std::string_view alt, int32_t& split);

// Offset o of b against a: o >= 0 puts b[0] under a[o], o < 0 puts b[-o]
// under a[0]. True ("differs") when the overlap has negative length or any
// overlapping base differs; the second form also when the overlap is shorter
// than minOverlap. Compares in place.
bool OverlapDiffers(std::string_view a, std::string_view b, int64_t o, int32_t& start1,
                    int32_t& start2, int32_t& length);
bool OverlapDiffers(std::string_view a, std::string_view b, int64_t o, int32_t& start1,
                    int32_t& start2, int32_t& length, int32_t minOverlap);

// The offset search around the two breakpoints (o0 = s1 - s2, then o0+1,
// o0-1, o0+2, ...). Returns true with the first agreeing offset.
bool SearchSplitOverlap(std::string_view a, int32_t s1, std::string_view b, int32_t s2,
                        int64_t& offset);
bool SplitSeqsAgree(const SplitSeq& a, const SplitSeq& b);
// 0 when an overlap exists: the merged sequence cut at sequence 1's split
// (before1/after1) and at sequence 2's (before2/after2); 1 otherwise.
int FindSplitOverlap(std::string_view a, std::string_view b, std::string& before1,
                     std::string& after1, std::string& before2, std::string& after2, int32_t s1,
                     int32_t s2);

// The first min(n, end + ext - start) bases of seq from start, each output
// reverse complemented on request; both empty when n <= 0 or that count is
// not positive.
void ExtractInsertion(int32_t n, std::string_view seq, int32_t start, int32_t end, int32_t ext,
                      bool rev1, bool rev2, std::string& out1, std::string& out2);
// The longest overlap of B ending at `position` of A, tried longest first;
// -1 when none agrees or B has at most one base.
int32_t LongestSuffixOverlap(std::string_view a, std::string_view b, int32_t position);
// Joins the two sides (A1, B1 at offset a; A2, B2 at offset v) of an
// insertion or inversion. False when either pair has no overlap.
bool JoinSequencePairs(std::string_view a1, std::string_view b1, std::string_view a2,
                       std::string_view b2, int32_t a, int32_t v, int32_t b, int32_t c,
                       std::string& joined1, std::string& joined2, int32_t& split1,
                       int32_t& split2, bool rf);
