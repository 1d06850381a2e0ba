/*
 * Works in two passes over the same paths: claim them all, then open them, so each reader sits at
 * the position of its path in the list.
 */
#include "algo/onco/known_sites.h"

#include "algo/vcall/vcalgo.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_fit.h"

void openKnownSites(VariantCallAlgo& algo, const std::vector<std::string>& cosmicPaths,
                    std::vector<std::unique_ptr<VCFCache>>& cosmic, const std::vector<std::string>& ponPaths,
                    std::vector<std::unique_ptr<VCFCache>>& pon) {
  // Every claim first: a file that is also an output is named as such,
  // whatever else is wrong with the inputs.
  algo.claimInput(algo.dbsnpPath, true);
  for (const std::string& p : cosmicPaths) algo.claimInput(p, true);
  for (const std::string& p : ponPaths) algo.claimInput(p, true);
  const FAHandle* ref = algo.context->reference;
  // A reader opened earlier is kept and only has its contigs checked; with no reader and an empty
  // path, algo.dbsnp stays null.
  if (algo.dbsnp)
    requireContigInReference(ref, *algo.dbsnp, algo.name);
  else if (!algo.dbsnpPath.empty())
    algo.dbsnp = openFittingVcf(ref, algo.dbsnpPath, algo.name);
  auto open = [&](const std::vector<std::string>& paths, std::vector<std::unique_ptr<VCFCache>>& readers) {
    // A repeated call replaces the readers rather than adding to them.
    readers.clear();
    for (const std::string& p : paths) readers.push_back(openFittingVcf(ref, p, algo.name));
  };
  open(cosmicPaths, cosmic);
  open(ponPaths, pon);
}
