// The structural-variant pipeline over the two evidence files of a TNsv
// pass: it loads the clip breakpoints, finds inversions, deletions and
// tandem duplications among facing clips, writes each as an imprecise
// symbolic record to an unsorted file and sorts that file into an indexed
// SV VCF. Outside syn mode it joins clip breakpoints by sequence into
// breakend pairs, pairs adjacent clips into insertions, and confirms both with
// the read pairs of the tumor and normal reads.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "algo/TNsv/sv_records.h"
#include "algo/TNsv/tnsv.h"

class FAHandle;
class ReadCache;
class thread_coop;
struct Contig;
struct SvCoverage;

// The SV types selected by a run (bits kSvTypeDel ... kSvTypeFus).
int32_t SelectSvTypes(const TNsv::OncoSVAlgoParam& param);
// "DEL INV DUP FUS " order: the names of the set bits, each followed by a blank.
std::string SvTypeNames(int32_t types);
// Automatic minimum read support for N breakpoints of readCount > 3, and
// the cluster support threshold of the read-pair stage.
int32_t AutoReadSupport(size_t n);
int32_t ClusterSupport(size_t n);
// Mean mapping-quality threshold of the loaded breakpoints.
float MapqThreshold(const TNsv::OncoSVAlgoParam& param);
// Whether a loaded breakpoint is kept: always in syn mode, else when its
// mean mapping quality (tmapq / rct, infinite for rct 0) is above the
// threshold.
bool KeepBreakpoint(const PointMu& p, bool synMode, float threshold);
// The effective minimum read support: the override when it is at least
// -999, else the automatic value.
int32_t EffectiveReadSupport(const TNsv::OncoSVAlgoParam& param, int32_t automatic);

// The fixed header: syn mode declares INV/DUP/DEL/INS, otherwise BND/INS;
// one sample column, or two with a normal sample name.
std::string SvHeader(bool synMode, const std::vector<Contig>& contigs, const std::string& tumor,
                     const std::string& normal);

// Loads the clip evidence of `contigs` from `reader`-compatible file `path`
// in 1000-base windows, inflating ahead on `pool` when given; returns the
// number of lines read.
size_t LoadBreakpoints(const std::string& path, const std::vector<Contig>& contigs, bool synMode,
                       float threshold, PointMap& points, thread_coop* pool = nullptr);

// Two adjacent breakpoint pairs (or a single breakpoint and a pair) of one
// contig that describe one rearrangement: strong evidence is written at once
// as a symbolic record of `type`; weak evidence (mean mapping quality below
// 5) becomes a realignment candidate. True when the combination was used.
bool TestRearrangement(std::vector<PointMu>& list, uint32_t i, uint32_t j, const char* contig,
                       FILE* out, const char* type, std::vector<SplitSeq>& joined,
                       GroupList& groups, const PointMap& points, int32_t& counter,
                       bool firstSingle, bool secondSingle, std::vector<SVCandidate>& single,
                       std::vector<SVCandidate>& paired, int32_t minSize, int32_t maxSize,
                       int32_t maxOffset, FAHandle* fa, SvCoverage* cov = nullptr);
// Adds the joined sequences of the used breakpoints to the reported
// junctions; returns how many were added.
int32_t RecordReportedJunctions(std::vector<SplitSeq>& joined,
                                std::initializer_list<const PointMu*> used);

// The scans of one run over the loaded breakpoints, in contig name order.
// Duplicate junctions: every pair of breakpoints genome-wide (contig name
// order) whose junction texts agree shares one flag. The indexed form makes
// the calls the plain loops would make that can succeed, in their order.
void GroupDuplicateJunctions(PointMap& points, GroupList& groups, bool debug);
void GroupDuplicateJunctionsPlain(PointMap& points, GroupList& groups, bool debug);
// The inversion scan: pair-pair, single-pair and pair-single loops. The
// indexed form makes the calls of the plain loops that can succeed.
void ScanInversions(PointMap& points, GroupList& groups, FILE* out, std::vector<SplitSeq>& joined,
                    int32_t& counter, std::vector<SVCandidate>& is, std::vector<SVCandidate>& id,
                    const TNsv::OncoSVAlgoParam& param, FAHandle* fa, SvCoverage* cov = nullptr);
void ScanInversionsPlain(PointMap& points, GroupList& groups, FILE* out, std::vector<SplitSeq>& joined,
                         int32_t& counter, std::vector<SVCandidate>& is, std::vector<SVCandidate>& id,
                         const TNsv::OncoSVAlgoParam& param, FAHandle* fa, SvCoverage* cov = nullptr);
// The deletion/duplication scan: facing clips, forward then backward. The
// indexed form makes the calls of the plain loops that can succeed.
void ScanDeletionsDuplicationsPlain(PointMap& points, GroupList& groups, FILE* out,
                                    std::vector<SplitSeq>& joined, int32_t& counter,
                                    std::vector<SVCandidate>& ds, std::vector<SVCandidate>& dd,
                                    const TNsv::OncoSVAlgoParam& param, FAHandle* fa);
void ScanDeletionsDuplications(PointMap& points, GroupList& groups, FILE* out,
                               std::vector<SplitSeq>& joined, int32_t& counter,
                               std::vector<SVCandidate>& ds, std::vector<SVCandidate>& dd,
                               const TNsv::OncoSVAlgoParam& param, FAHandle* fa);

// The pipeline. `samples` is {normal, tumor}; the normal name may be empty.
// Throws std::runtime_error on file failures. Returns 0.
int RunSvDetection(const std::string& name, thread_coop* pool, const std::string& clipPath,
                   const std::string& pairPath, const std::string& outPath,
                   const TNsv::OncoSVAlgoParam& param, const std::vector<std::string>& samples,
                   const char* mapCmd, const char* refPath, const std::string& mapBase,
                   const std::vector<std::string>& pileupPrefixes,
                   const std::vector<Contig>& contigs, int debug, FAHandle* fa, ReadCache* reads,
                   int tumorSample, const TNsv::OncoSVAlgoParam& taskParam,
                   const std::string& tempDir);
