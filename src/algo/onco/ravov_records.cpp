// What the pileup somatic caller writes per evaluated locus: the
// call-statistics row and the VCF record.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "algo/onco/ravov.h"
#include "algo/onco/ravov_scoring.h"
#include "readdata/vcf/vcf_line.h"

// The index is the bit number in RAvovCandidate::failures: 0x80 is bit 7, strand_artifact.
// scoreLocus and chooseCandidate set the bits as plain hex values, so the order here must not
// change without them.
const char* const kRAvovReasonNames[12] = {
    "fstar_tumor_lod",
    "nearby_gap_events",
    "possible_contamination",
    "germline_risk",
    "normal_lod",
    "alt_allele_in_normal",
    "clustered_read_position",
    "strand_artifact",
    "poor_mapping_region_mapq0",
    "poor_mapping_region_alternate_allele_mapq",
    "seen_in_panel_of_normals",
    "triallelic_site",
};

// Same order as kRAvovReasonNames; the two tables have to be extended together.
const char* const kRAvovReasonDescriptions[12] = {
    "Rejected due to low fstar tumor lod",
    "Rejected due to nearby indels",
    "Rejected due to possible contamination",
    "Rejected due to germline risk",
    "Rejected due to low normal lod",
    "Rejected due to alt allele in normal",
    "Rejected due to clustered read position",
    "Rejected due to strand artifact",
    "Rejected due to too many mapq0 reads in poor_mapping_region",
    "Rejected due to low alternate_allele_mapq in poor_mapping_region",
    "Rejected due to panel_of_normals has the same variant",
    "Rejected due to triallelic site",
};

// Adds up the allele counts of an INFO column: AC=3,2;AN=10 gives 5. A null pointer or a column
// without AC= gives 0.
int32_t observedInNormals(const char* info) {
  if (!info) return 0;
  const char* p = std::strstr(info, "AC=");
  if (!p) return 0;
  p += 3;
  int32_t sum = 0;
  while (*p && *p != ';' && *p != '\t') {
    char* end = nullptr;
    const long v = std::strtol(p, &end, 10);
    // strtol made no progress, as with a "." in place of a number; the sum so far stands.
    if (end == p) break;
    sum += int32_t(v);
    p = end;
    // Only a comma leads on to another count; any other character ends the list.
    if (*p != ',') break;
    ++p;
  }
  return sum;
}

namespace {

// Joins the names of the set bits in bit order: 0x81 with a comma gives
// fstar_tumor_lod,strand_artifact, and 0 gives an empty string.
std::string reasonText(uint32_t failures, const char* sep) {
  std::string s;
  for (int i = 0; i < 12; ++i) {
    if (!(failures & (1u << i))) continue;
    if (!s.empty()) s += sep;
    s += kRAvovReasonNames[i];
  }
  return s;
}

// A ratio printed with three decimals, computed in single precision.
std::string ratio(int32_t num, int32_t den) {
  char buf[32];
  // A zero denominator prints 0.000 instead of dividing; 1 of 3 prints 0.333.
  std::snprintf(buf, sizeof buf, "%0.3f", den ? double(float(num) / float(den)) : 0.0);
  return buf;
}

}  // namespace

// Writes one tab-separated row, spread over several fprintf calls whose order is the column order.
// A null file means that the table is not wanted. The power fields must already be filled by
// setCallPowers for their columns to be meaningful.
void RAvov::Engine::writeCallStats(FILE* out, uint32_t pos, const RAvovCall& c, const RAvovCandidate& a) {
  if (!out) return;
  char context[8];
  for (int i = -3; i <= 3; ++i) {
    const int64_t q = int64_t(pos) + i;
    // Three reference bases on each side with x for the locus itself. Positions before the contig
    // start become a dash, so position 1 begins with two dashes. The signed 64-bit q is what lets
    // the test see a negative position.
    context[i + 3] = i == 0 ? 'x' : q < 0 ? '-' : refAt(uint32_t(q));
  }
  context[7] = 0;
  const uint8_t f = c.site.flags;
  const char* site = (f & kDbsnp) && (f & kCosmic) ? "DBSNP+COSMIC" : (f & kCosmic) ? "COSMIC" : (f & kDbsnp) ? "DBSNP" : "NOVEL";
  // The reference extends the life of the conditional's temporary string to the end of the
  // function.
  const std::string& normal = algo_->normalSample.empty() ? std::string("none") : algo_->normalSample;
  const Param& p = algo_->param;
  // Positions are held from 0 and printed from 1.
  std::fprintf(out, "%s\t%d\t%s\t%c\t%c\t%s\t%s\t%d\t%s\t", contig_.c_str(), int(pos + 1), context, c.site.ref, a.alt,
               algo_->tumorSample.c_str(), normal.c_str(), 0, site);
  std::fprintf(out, "%s\t%.6f\t%.6f\t%.6f\t%.6f\t%.6f\t%d\t", f & kCovered ? "COVERED" : "UNCOVERED", c.power,
               c.tumor_power, c.normal_power, c.normal_power_nsp, c.normal_power_wsp, c.total_reads);
  std::fprintf(out, "%d\t%.6f\t%.6f\t%.6f\t%.6f\t%.6f\t%.6f\t%.6f\t", c.map_Q0_reads, a.init_t_lod, a.t_lod_fstar,
               a.t_lod_fstar_forward, a.t_lod_fstar_reverse, a.tumor_f, double(p.contamination_frac),
               a.contaminant_lod);
  std::fprintf(out, "%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t", c.t_q20_count, a.t_ref_count, a.t_alt_count, a.t_ref_sum,
               a.t_alt_sum, int(a.t_ref_max_mapq), int(a.t_alt_max_mapq), c.t_ins_count, c.t_del_count);
  std::fprintf(out, "%c%c\t%.6f\t%.6f\t%d\t%d\t%d\t%d\t%d\t%.6f\t", ravov::kGenotypeAlleles[a.normal_best_gt][0],
               ravov::kGenotypeAlleles[a.normal_best_gt][1], a.init_n_lod, a.normal_f, c.n_q20_count, a.n_ref_count,
               a.n_alt_count, a.n_ref_sum, a.n_alt_sum, a.power_to_detect_positive_strand_artifact);
  std::fprintf(out, "%.6f\t(%d,%d,%d,%d)\t", a.power_to_detect_negative_strand_artifact, a.strand_bias_counts[0],
               a.strand_bias_counts[1], a.strand_bias_counts[2], a.strand_bias_counts[3]);
  // A negative median stands for no value. Both columns are still written, so that the row keeps
  // its width.
  if (a.tumor_alt_fpir_median < 0) std::fputs("n/a\tn/a\t", out);
  else std::fprintf(out, "%.6f\t%.6f\t", a.tumor_alt_fpir_median, a.tumor_alt_fpir_mad);
  if (a.tumor_alt_rpir_median < 0) std::fputs("n/a\tn/a\t", out);
  else std::fprintf(out, "%.6f\t%.6f\t", a.tumor_alt_rpir_median, a.tumor_alt_rpir_mad);
  const int32_t inNormals = c.site.ponLine ? observedInNormals(c.site.ponLine->column(VCFLine::kInfo)) : 0;
  std::fprintf(out, "%d\t%s\t%s\n", inNormals, reasonText(a.failures, ",").c_str(), a.failures ? "REJECT" : "KEEP");
}

// Writes the statistics row first, since it is wanted even when no VCF writer is open. The record
// is a member that is reused, so it is cleared before filling and again after writing.
void RAvov::Engine::writeCall(uint32_t pos, const RAvovCall& c, const RAvovCandidate& a) {
  writeCallStats(files_[kCallStats], pos, c, a);
  if (!writer) return;
  const Param& p = algo_->param;
  const bool pass = a.failures == 0;
  const bool more = p.more_info_in_vcf;
  VCFRecord& rec = record;
  rec.clear();
  const int r = ravov::baseIndex(c.site.ref);
  const int k = ravov::baseIndex(a.alt);
  // Alleles point at a single letter inside kIndexBase, so no separate string has to be kept alive
  // for them.
  rec.ref = Allele{ravov::kIndexBase + r, 1, 0};
  rec.alts.assign(1, Allele{ravov::kIndexBase + k, 1, 0});
  rec.chrom = contig_;
  rec.pos = pos;
  rec.end = pos + 1;
  // A dbSNP site without a stored identifier still gets the DB flag, with "." as its ID.
  if (c.site.flags & kDbsnp) {
    rec.id = c.site.dbsnpId ? c.site.dbsnpId : ".";
    rec.setInfoFlag("DB", true);
  }
  // The detailed form lists each failure reason as its own filter; the short form folds them into
  // REJECT.
  if (more) {
    if (pass) rec.addFilter("PASS");
    for (int i = 0; i < 12; ++i)
      if (a.failures & (1u << i)) rec.addFilter(kRAvovReasonNames[i]);
  } else {
    rec.addFilter(pass ? "PASS" : "REJECT");
  }
  if (pass) {
    rec.addInfo("VT", "%s", "SNP");
    rec.setInfoFlag("SOMATIC", true);
  }
  const char* tumor = algo_->tumorSample.c_str();
  // The genotypes are fixed by the kind of call, 0/1 for the tumor and 0/0 for the normal, and are
  // not derived from the counts.
  rec.addFormat(tumor, "GT", "%s", "0/1");
  rec.addFormat(tumor, "AD", "%d,%d", a.t_ref_count, a.t_alt_count);
  rec.addFormat(tumor, "FA", "%0.3f", a.tumor_f);
  rec.addFormat(tumor, "DP", a.t2_depth);
  // Mean quality of the alternate bases in integer division: a sum of 95 over 3 bases gives 31.
  // The field is left out when there are none, which also avoids dividing by zero.
  if (a.t_alt_count) rec.addFormat(tumor, "BQ", a.t_alt_sum / a.t_alt_count);
  // The second sample of the header is taken as the normal, so the header must list it there.
  const bool hasNormal = header->samples.size() > 1;
  const char* normal = hasNormal ? header->samples[1].c_str() : nullptr;
  if (hasNormal) {
    rec.addFormat(normal, "GT", "%s", "0/0");
    rec.addFormat(normal, "AD", "%d,%d", a.n_ref_count, a.n_alt_count);
    rec.addFormat(normal, "FA", "%0.3f", a.normal_f);
    rec.addFormat(normal, "DP", c.n_final_count);
    rec.addFormat(normal, "BQ", "%s", ".");
  }
  if (pass) {
    rec.addFormat(tumor, "SS", 2);
    if (hasNormal) rec.addFormat(normal, "SS", 0);
  }
  if (more) {
    // Each share is taken of the stage before it: 40 bases of which 36 pass the quality limit give
    // RLOWBQ 0.100, RMAPQ0 is then a share of those 36, and RSC a share of the final set.
    rec.addFormat(tumor, "RLOWBQ", "%s", ratio(c.t_base_count - c.t_qual_count, c.t_base_count).c_str());
    rec.addFormat(tumor, "RMAPQ0", "%s", ratio(c.t_mapq0_count, c.t_qual_count).c_str());
    rec.addFormat(tumor, "RSC", "%s", ratio(c.t_noisy_count, c.t_final_count).c_str());
    if (hasNormal) {
      rec.addFormat(normal, "RLOWBQ", "%s", ratio(c.n_base_count - c.n_qual_count, c.n_base_count).c_str());
      rec.addFormat(normal, "RMAPQ0", "%s", ratio(c.n_mapq0_count, c.n_qual_count).c_str());
      rec.addFormat(normal, "RSC", "%s", ratio(c.n_noisy_count, c.n_final_count).c_str());
    }
    rec.addInfo("NLOD", a.init_n_lod);
    rec.addInfo("TLOD", a.t_lod_fstar);
    // Turns the LOD margins over their thresholds into an error probability. Margins of 2 for the
    // tumor and 1 for the normal give A = 0.01 and B = 0.1, so pv = 0.11 / 1.11 and QUAL is about
    // 10.04. With the tumor alone it is 0.01 / 1.01, about 20.04.
    const double A = std::pow(10.0, -a.tumor_lod_margin);
    double pv;
    if (!algo_->normalSample.empty()) {
      const double B = std::pow(10.0, -a.normal_lod_margin);
      pv = (A + B) / (1 + A + B);
    } else {
      pv = A / (1 + A);
    }
    // Plus 0 turns the -0 of a p that rounds to 1 into 0.
    rec.qual = -10.0 * std::log10(pv) + 0.0;
  }
  writeRecord(rec);
  rec.clear();
}

// Scores the surviving loci in position order. collectObservations must have run for the same
// range, because slot_ and both sets of lists are read here. One RAvovCall serves all loci, as
// scoreLocus resets it.
void RAvov::Engine::evaluateLoci(uint32_t b, uint32_t e) {
  RAvovScoring s = RAvovScoring::of(*algo_);
  s.contig = contig_.c_str();
  RAvovCall call;
  for (uint32_t pos = b; pos < e; ++pos) {
    if (excl_[pos - b] != 0) continue;
    const int32_t slot = slot_[pos - b];
    if (slot < 0) continue;
    const int best = scoreLocus(s, pos, loci_[pos - b], tumorObs_[size_t(slot)], normalObs_[size_t(slot)], call);
    // Debug loci show each live candidate, including those that lose to the best one.
    if ((call.site.debug & 1) && best != kRAvovAllAlleles) {
      for (int k = 0; k < 4; ++k) {
        if (k == ravov::baseIndex(call.site.ref) || call.cand[k].state != 0) continue;
        std::fprintf(stderr, "candidate score = %.6f\n", call.cand[k].init_t_lod);
        writeCallStats(stderr, pos, call, call.cand[k]);
      }
    }
    // In this mode scoreLocus returns before choosing a winner or computing powers. The powers are
    // therefore filled here, once, when the first live allele turns up. Passing false keeps the
    // kCovered flag from the screening stage. The rows go to the statistics table only; no VCF
    // record is made.
    if (best == kRAvovAllAlleles) {
      bool powered = false;
      for (int k = 0; k < 4; ++k) {
        if (k == ravov::baseIndex(call.site.ref) || call.cand[k].state != 0) continue;
        if (!powered) setCallPowers(s, call, false);
        powered = true;
        writeCallStats(files_[kCallStats], pos, call, call.cand[k]);
      }
      continue;
    }
    // Negative results other than the one handled above mean that there is nothing to report.
    if (best < 0) continue;
    writeCall(pos, call, call.cand[best]);
    if (call.site.debug & 1) writeCallStats(stderr, pos, call, call.cand[best]);
  }
}
