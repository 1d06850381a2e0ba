// Split-read realignment of the SV pipeline: the sequences the scans could
// not settle (weak inversion and deletion/duplication candidates, and the
// clips no written SV explains) go to an external aligner as FASTQ; its SAM
// answers move the candidates and confirm split reads.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "algo/TNsv/sv_fastq.h"
#include "algo/TNsv/sv_records.h"
#include "algo/TNsv/tnsv.h"

class FAHandle;
struct SvCoverage;

using ListedPoints = std::map<std::string, std::vector<PointMu*>>;
using SplitReadHits = std::map<std::string, std::vector<AlignHit>>;

// Contig -> strand (0 reverse, 1 forward) -> tabled positions, in order.
using PartnerTable = std::map<std::string, std::vector<uint32_t>[2]>;

// Moves the candidate to the tabled partner closest to `a` on `contig`.
// With two coverage files, a partner whose tumor/normal ratio over the span
// contradicts its direction (a gain read as a loss or the reverse) is skipped.
void ChoosePartnerByCoverage(SVCandidate& cand, const PartnerTable& table, uint32_t a, bool forward,
                             const std::string& contig, SvCoverage* cov = nullptr);

// Reads the aligner's SAM answer. 0 after the whole file; -1 at a malformed
// line (with a message on stderr), after which nothing may be written from
// the answers.
int ReadRealignedCandidates(const std::string& samPath, const ListedPoints& listed, SplitReadHits& hits,
                            std::vector<SVCandidate>& is, std::vector<SVCandidate>& id,
                            std::vector<SVCandidate>& ds, std::vector<SVCandidate>& dd, int32_t maxSize,
                            bool withForced, SvCoverage* cov = nullptr);

// The aligner command: the user's text as written, then the shell-quoted
// reference, FASTQ and SAM paths; the aligner's stderr is dropped unless
// debugging.
std::string AlignerCommand(const char* cmd, const std::string& ref, const std::string& fq,
                           const std::string& sam, bool debug);

// The message that ends the run when the aligner fails: the known first line,
// then the user's command, what became of it (a wait status, or -1 and the
// errno of a failed start) and the command as it ran.
std::string AlignerFailure(const char* cmd, const std::string& command, int status, int startError, bool debug);

// The whole stage: listing, FASTQ, the aligner, read-back and the records.
// The FASTQ and SAM files (base + ".fq", ".sam") never outlive it.
void RealignSplitReads(PointMap& points, GroupList& groups, std::vector<SplitSeq>& joined,
                       std::vector<SVCandidate>& is, std::vector<SVCandidate>& id,
                       std::vector<SVCandidate>& ds, std::vector<SVCandidate>& dd, FILE* out,
                       int32_t& counter, const TNsv::OncoSVAlgoParam& param, bool reportFusions,
                       const char* cmd, const std::string& refPath, const std::string& base, bool debug,
                       FAHandle* fa, SvCoverage* cov = nullptr);
