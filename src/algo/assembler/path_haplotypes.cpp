/*
 * Wraps path bases in haplotypes, filters repeats against both the result set and the paths
 * already seen, and sends the non-reference ones through one batch alignment at the end. The
 * string-based entry builds such paths from plain sequences, takes the same route and reads the
 * CIGARs back from the result set. Haplotype bases point into the path strings, so the paths must
 * stay in place meanwhile.
 */
#include "algo/assembler/path_haplotypes.h"

#include <memory>
#include <set>

#include "algo/assembler/cigar_utils.h"
#include "algo/assembler/haplotype_align.h"
#include "base/logger.h"

void addPathHaplotypes(const std::vector<HaplotypeInfo>& paths, AssemblyResultSet& out, const GenomeLoc& loc,
                       const char* refBases, int32_t refLen, int32_t batchAlignThreshold, uint32_t& alignBufferSize,
                       void*& alignBuffer, int32_t kmerSize, const Logger& logger, bool verbose) {
  // seen and candidates hold raw pointers, so owned keeps the haplotypes alive until the batch
  // alignment has run.
  std::vector<std::unique_ptr<Haplotype>> owned;
  std::set<Haplotype*, HaplotypeSequenceLess> seen;
  std::vector<Haplotype*> candidates;
  int32_t longest = 0;
  for (const HaplotypeInfo& p : paths) {
    auto h = std::make_unique<Haplotype>();
    h->bases = p.bases.c_str();
    h->len = p.bases.size();
    h->isRef = p.is_ref;
    // Tested before owned takes the haplotype: of several equal paths the first in order stays,
    // and a later one is freed here.
    if (out.haplotypeSet.count(h.get()) || seen.count(h.get())) continue;
    seen.insert(h.get());
    h->loc = loc;
    h->score = p.score;
    if (h->isRef) {
      h->cigar.add(refLen, kCigarM);
      out.add(h.get());
    } else {
      candidates.push_back(h.get());
      longest = std::max(longest, int32_t(h->len));
    }
    owned.push_back(std::move(h));
  }
  alignCandidateHaplotypes(candidates, out, refBases, refLen, batchAlignThreshold, alignBufferSize, alignBuffer,
                           longest, kmerSize, logger, verbose);
}

std::map<std::string, std::string> cigarsForHaplotypes(const std::vector<std::string>& haplotypes,
                                                       const std::vector<bool>& isRef, const std::string& reference,
                                                       int32_t batchAlignThreshold, uint32_t& alignBufferSize,
                                                       void*& alignBuffer) {
  std::vector<HaplotypeInfo> paths;
  for (size_t i = 0; i < haplotypes.size(); ++i) {
    HaplotypeInfo h;
    h.bases = haplotypes[i];
    // isRef may be shorter than haplotypes; sequences past its end count as non-reference.
    h.is_ref = i < isRef.size() && isRef[i];
    paths.push_back(h);
  }
  AssemblyResultSet set;
  static const Logger dummy("Dummy");
  addPathHaplotypes(paths, set, GenomeLoc{}, reference.c_str(), int32_t(reference.size()), batchAlignThreshold,
                    alignBufferSize, alignBuffer, 25, dummy, false);
  std::map<std::string, std::string> m;
  // A sequence that did not align has no entry in the map, rather than an empty CIGAR.
  for (const Haplotype* h : set.haplotypes) m[std::string(h->bases, h->len)] = formatCigar(h->cigar);
  return m;
}
