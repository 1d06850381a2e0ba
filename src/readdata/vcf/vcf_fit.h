// Set-up checks that an indexed VCF fits what it is read with: its index
// belongs to the data as it stands now, and its records lie on contigs the
// reference has. Both mistakes (an index left beside a replaced file, known
// sites named "1" against a reference naming "chr1") otherwise give silently
// wrong results: sites missed, or every known variant counted as an error.
#pragma once

#include <map>
#include <memory>
#include <string>

class FAHandle;
class GenomeIndex;
class VCFCache;

// Checks the loaded `index` of the VCF at `path` against the data: each
// contig's first indexed offset starts a line of that contig, and no record
// lies after the last indexed offset (a contig the header does not declare is
// named when its offset misses). Throws std::runtime_error
// ("Error: Failed to load index for PATH", then the reason and the command
// that makes the index again) on a mismatch. An index older than its data only
// warns (once per file and run): copies and downloads invert file times.
void checkVcfIndexFits(const std::string& path, const GenomeIndex& index);

// Refuses a VCF none of whose contigs holding records (from its index) is a
// contig of `ref`: std::invalid_argument naming the file, one contig of each
// side and the fix. A file without records, or no reference, passes. `who` is
// the algorithm name that starts the message. A file that shares some
// contigs but holds records on others gets one warning per run: how many
// records (when the index counts them), the first such contig and how many
// more.
void requireContigInReference(const FAHandle* ref, VCFCache& vcf, const std::string& who);
// Refuses a VCF holding records on a contig that the reference (`refMap`,
// contig name -> position) lacks, declared or not: std::invalid_argument
// naming the file and the first such contig. For inputs whose every record
// must land on the reference (a GVCF of joint calling, whose records on an
// unknown contig would be dropped without a word).
void requireRecordContigsInReference(VCFCache& vcf, const std::map<std::string, int>& refMap);
// Refuses a VCF whose contig lines disagree with the reference
// (VCFCache::checkContigs, which prints each disagreement; `strict`: a line
// naming a contig the reference lacks disagrees too): std::invalid_argument
// "WHO: Contigs in vcf PATH are not compatible with reference". Without a
// reference it passes.
void requireContigLinesFit(const FAHandle* ref, VCFCache& vcf, const std::string& who, bool strict);

// What openFittingVcf compares of a file's contig lines.
enum class ContigLines { kUnchecked, kLoose, kStrict };
// Opens the VCF at `path` for the algorithm `who` and refuses it unless it
// fits `ref`: its contig lines first, as `lines` asks (requireContigLinesFit),
// then the contigs holding its records (requireContigInReference). Throws
// what the VCFCache constructor throws. The reader returned is the one the
// algorithm goes on to read, so that the file's index is loaded and checked
// once per run.
std::unique_ptr<VCFCache> openFittingVcf(const FAHandle* ref, const std::string& path, const std::string& who,
                                         ContigLines lines = ContigLines::kUnchecked);
