// The names of index files, from one table per kind of data: the indexes
// this system's writers put beside what they write, every name a reader
// (this system's or another tool's) may take for a data file's index, and
// those this system's readers look for. Writers name, claim, enter and
// remove their indexes by it; the commit moves earlier indexes aside by it
// and set-up checks those names; an input's claim covers what the readers
// would read.
#pragma once

#include <string>
#include <vector>

namespace index_names {

// What a writer writes, which decides the indexes beside it.
enum class Format {
  kBam,   // data.bai
  kCram,  // data.crai, then data.bai
  kVcf,   // data.tbi beside a BGZF (".gz") name, else data.idx
};

// The indexes a writer of `format` puts beside `data`, in that order.
std::vector<std::string> written(const std::string& data, Format format);
// The first of them: the one index beside BAM and VCF data.
std::string index_of(const std::string& data, Format format);
// The format this system's writers give a file by its name alone: ".bam",
// ".cram", and VCF for ".vcf", ".gvcf" and BGZF (".gz") names. False for any
// other name.
bool format_of(const std::string& data, Format* format);

// The data file an index name would belong to: `name` without its index
// suffix (".bai", ".crai", ".csi", ".tbi", ".idx"). False when it has none
// or nothing is left.
bool data_of(const std::string& name, std::string* data);

// Every name a reader (this system's or another tool's) may take for the
// index of `data`, by its name, in one order: beside reads (".bam", ".cram",
// ".sam") data.bai, data.csi, data.crai and, for a ".bam" name, the name with
// ".bai" in place of ".bam"; beside variants (".vcf", ".vcf.gz", ".bcf",
// ".gvcf", ".gvcf.gz") data.tbi, data.csi, data.idx. None beside other names.
std::vector<std::string> taken_for(const std::string& data);
// The same, for data whose writer puts beside it the indexes ending in
// `written` (each a suffix added to the data's name, as ".tbi"): also every
// name a reader may take for an index of the kind each of them is, whatever
// the data's name (a tab-separated "score.txt.gz" indexed by ".tbi" gets the
// names of a variants file's index).
std::vector<std::string> taken_for(const std::string& data, const std::vector<std::string>& written);

// What an input holds.
enum class Kind { kReads, kVariants };
// The names this system's readers look for beside input `data` holding
// `kind`, whatever its name: reads data.bai, data.crai and, for a ".bam"
// name, the name with ".bai" in place of ".bam" (the BAM reader tries the
// first and the last, the CRAM reader the first two); variants data.tbi and
// data.idx.
std::vector<std::string> read_for(const std::string& data, Kind kind);

}  // namespace index_names
