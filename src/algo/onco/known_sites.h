// The known-sites inputs of the somatic callers: a dbSNP file, COSMIC files
// and panels of normals, indexed VCFs looked up at each candidate site.
#pragma once

#include <memory>
#include <string>
#include <vector>

class VariantCallAlgo;
class VCFCache;

// Claims each known-sites input of `algo` with its index (its dbSNP file,
// then `cosmicPaths`, then `ponPaths`), then opens each one into
// `algo.dbsnp` (unless it is open already), `cosmic` and `pon`, refusing
// before any work a file that cannot be read or holds no record on a contig
// of the reference (openFittingVcf). The run reads these readers, so each
// file's index is loaded and checked once.
void openKnownSites(VariantCallAlgo& algo, const std::vector<std::string>& cosmicPaths,
                    std::vector<std::unique_ptr<VCFCache>>& cosmic, const std::vector<std::string>& ponPaths,
                    std::vector<std::unique_ptr<VCFCache>>& pon);
