// Indexing of an existing sorted VCF.
#pragma once

#include <cstddef>
#include <cstdint>

// Copies the sorted VCF at inputPath to outputPath (BGZF when the output name
// ends in ".gz") and writes the output's feature index beside it (".tbi" for
// BGZF, ".idx" otherwise). Throws std::runtime_error on any failure; the
// partial output is then removed.
void indexVcfFile(const char* inputPath, const char* outputPath);

// The 0-based extent [begin, end) over which every feature index of this
// system files a VCF record, so a query anywhere inside a long record (a
// symbolic deletion, a reference block) finds it: begin = POS - 1 (POS 0, a
// telomere, begins at 0), end = the larger of begin + length of REF and
// INFO/END; never empty. infoEnd < 0: the record has no END.
struct VcfExtent {
  int64_t begin;
  int64_t end;
};
VcfExtent vcf_record_extent(int64_t pos, int64_t refLength, int64_t infoEnd);

// The value of the first END= key of an INFO text [info, infoEnd) (at the
// start of the field or after a ';'); -1 when absent or not a number.
int64_t vcf_info_end(const char* info, const char* infoEnd);

// The extent (vcf_record_extent) of a VCF data line. False when the line has
// fewer than 4 columns or POS is not a decimal number from 0 to 2^31 - 1.
// `chrom` receives the first column.
bool vcf_line_extent(const char* line, size_t length, const char** chrom, size_t* chromLength,
                     int64_t* begin, int64_t* end);
