// Indexing of an existing sorted VCF.
#pragma once

#include <cstddef>
#include <cstdint>

// Copies the sorted VCF at inputPath to outputPath (BGZF when the output name
// ends in ".gz") and writes the output's feature index beside it (".tbi" for
// BGZF, ".idx" otherwise). Throws std::runtime_error on any failure; the
// partial output is then removed.
void indexVcfFile(const char* inputPath, const char* outputPath);

// The 0-based extent [begin, end) of a VCF data line: begin = POS - 1, end =
// the first END= of INFO (at the start of the field or after a ';'), else
// begin + length of REF. False when the line has fewer than 4 columns or POS
// is not a positive number. `chrom` receives the first column.
bool vcf_line_extent(const char* line, size_t length, const char** chrom, size_t* chromLength,
                     int64_t* begin, int64_t* end);
