// Calls built in memory for the annotation tests: a header with samples and
// read groups, a context, its record, and reads made from CIGAR texts.
#pragma once

#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/annotator/annotation_context.h"
#include "readdata/bam/merged_header.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_clip.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_record.h"

namespace annot_test {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

inline Allele al(const char* s) { return {s, int32_t(std::strlen(s)), 0}; }
inline const Allele kDropped = {"", 0, 0};

// A read built from a CIGAR text; it owns its name, bases and CIGAR.
struct TestRead {
  // The read below points into these buffers, so they must outlive it. A copied TestRead would
  // still have its quality and CIGAR pointers aimed at the original's buffers.
  std::string name = "r", bases;
  std::vector<uint8_t> quals;
  std::vector<uint32_t> cigar;
  Read read;
  TestRead(uint32_t pos, const char* cigarText, std::string seq, ReadGroup* rg) : bases(std::move(seq)) {
    uint32_t refLen = 0;
    for (const char* p = cigarText; *p;) {
      // strtoul moves p past the digits to the operation letter, which the ++p at the end of the
      // loop then skips.
      uint32_t n = uint32_t(std::strtoul(p, const_cast<char**>(&p), 10));
      // The position of a letter in this string is its BAM operation code, M = 0 up to X = 8.
      const char* ops = "MIDNSHP=X";
      uint32_t op = uint32_t(std::strchr(ops, *p) - ops);
      // Only M, D, N, = and X advance along the reference: 5M2I3D covers 8 reference bases
      // although the read has 7.
      if (op == 0 || op == 2 || op == 3 || op == 7 || op == 8) refLen += n;
      // BAM packing, with the length above the low four bits that hold the code: 5M is 5 * 16 + 0
      // = 80 and 2D is 2 * 16 + 2 = 34.
      cigar.push_back(n << 4 | op);
      ++p;
    }
    // The read length comes from the sequence, not from the CIGAR, so the caller must pass texts
    // that agree.
    quals.assign(bases.size(), 30);
    read.name = name.data();
    read.bases = bases.data();
    read.quals = quals.data();
    read.len = int32_t(bases.size());
    read.cigar = cigar.data();
    read.cigarCount = int32_t(cigar.size());
    read.pos = pos;
    // The end is exclusive: a read at 10 with 5M3D ends at 18.
    read.end = pos + refLen;
    read.readGroup = rg;
    read.tid = 0;
  }
};

struct Fixture {
  VCFHeader header;
  Contig contig = {"chr1", 0, 1000};
  WalkerContext walker;
  // The constructor sets one group per sample without a bounds check, so a fixture takes at most
  // 16 samples.
  ReadGroup groups[16];
  AnnotationContext ctx;
  VCFRecord record;

  explicit Fixture(int samples) {
    for (int i = 0; i < samples; ++i) {
      header.addSample(("S" + std::to_string(i)).c_str());
      groups[i].sampleIndex = i;
    }
    walker.contig = &contig;
    // The context points at members of this fixture, so the fixture has to stay where it was
    // built.
    ctx.header = &header;
    ctx.walker = &walker;
    ctx.pos = 10;
    ctx.ref = al("G");
    ctx.alts = {al("A")};
    ctx.qual = 50;
    ctx.variantType = VARIANT_SNP;
  }
  // Appends to the context, so calls follow the order of the samples in the header.
  void sample(int ploidy, std::vector<double> lik) {
    GenotypeLikelihoods g;
    g.ploidy = ploidy;
    g.likelihoods = std::move(lik);
    ctx.genotypes.push_back(g);
  }
  void fill() {
    ctx.fillSite(record);
    ctx.fillGenotypes(record);
  }
  // Joins the values of sample s with commas, as in 0,12,40; a key without values gives an empty
  // text.
  std::string fmt(int s, const char* key) const {
    std::string out;
    for (const std::string& v : record.getFormat(header.samples[size_t(s)].c_str(), key))
      out += (out.empty() ? "" : ",") + v;
    return out;
  }
  bool has(int s, const char* key) const {
    return !record.getFormat(header.samples[size_t(s)].c_str(), key).empty();
  }
};

}  // namespace annot_test
