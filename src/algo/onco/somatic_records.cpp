// The somatic call of each locus: the tumor genotyped at its own allele
// fraction and the normal as diploid, the tumor and normal log-odds, at most
// one alternate per locus, the per-locus filters, and after the region the
// phasing, the event counts and distances, the region-level filters and the
// writing of the records in locus order.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "algo/annotator/annotation_context.h"
#include "algo/onco/somatic_caller.h"
#include "algo/onco/somatic_stats.h"
#include "base/log10_math.h"
#include "base/profile.h"
#include "readdata/bam/merged_header.h"
#include "readdata/reads/read.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_line.h"

namespace {

// Subtracting this turns the sum of two likelihoods into their mean, which gives reference and
// alternate a weight of one half each in the diploid normal.
constexpr double kLog10Two = 0.3010299956639812;

// A VCF allele text as an allele: a symbolic one is its one-byte code.
Allele textAllele(const char* s, size_t n) {
  // A bracketed name the lookup does not know falls through and is kept as plain text. The result
  // points at s or at the code and copies nothing, so the text must outlive it.
  if (n > 2 && s[0] == '<' && s[n - 1] == '>') {
    if (const char* code = lookupSymbolicAllele(s, int(n))) return {code, 1, 0};
  }
  return {s, int32_t(n), 0};
}

}  // namespace

// True only for a position found in dbSNP and in none of the COSMIC readers; without a dbSNP
// source it is false. Records match by start position alone, whatever their alleles.
bool DAzideduvedu::Engine::germlineAtRisk(int32_t p, int32_t level) {
  std::vector<VCFLine*> lines;
  bool inDbsnp = false, inCosmic = false;
  if (dbsnp) {
    dbsnp->getRecords(uint32_t(p), uint32_t(p) + 1, lines);
    for (const VCFLine* l : lines) inDbsnp |= l->pos == uint32_t(p);
  }
  for (auto& c : cosmicReaders) {
    lines.clear();
    c->getRecords(uint32_t(p), uint32_t(p) + 1, lines);
    for (const VCFLine* l : lines) inCosmic |= l->pos == uint32_t(p);
  }
  const bool risk = inDbsnp && !inCosmic;
  if (level & 0x100)
    std::fprintf(stderr, "dbsnp %c cosmic %c germlineAtRisk %c\n", inDbsnp ? 't' : 'f', inCosmic ? 't' : 'f',
                 risk ? 't' : 'f');
  return risk;
}

// Takes the ID of the first record at p whose REF equals ref and whose ALT list holds alt, then
// stops, so a later duplicate cannot replace it.
void DAzideduvedu::Engine::annotateDbsnp(int32_t p, VCFRecord& record, const Allele& ref, const Allele& alt) {
  if (!dbsnp) return;
  std::vector<VCFLine*> lines;
  dbsnp->getRecords(uint32_t(p), uint32_t(p) + 1, lines);
  for (const VCFLine* l : lines) {
    if (l->pos < uint32_t(p)) continue;
    // Stopping here relies on the records coming in position order.
    if (l->pos > uint32_t(p)) break;
    const char* r = l->column(VCFLine::kRef);
    if (!sameAlleleBases(textAllele(r, std::strlen(r)), ref)) continue;
    for (const char* a = l->column(VCFLine::kAlt); *a;) {
      const char* comma = std::strchr(a, ',');
      const size_t n = comma ? size_t(comma - a) : std::strlen(a);
      if (sameAlleleBases(textAllele(a, n), alt)) {
        record.id = l->column(VCFLine::kID);
        record.setInfoFlag("DB", true);
        return;
      }
      if (!comma) break;
      a = comma + 1;
    }
  }
}

// Loci are called first, then phased, then filtered and written, because the later steps look
// across all records of the region. Returns the phaser's span total, or 0 when phasing is off or
// nothing was called.
int32_t DAzideduvedu::Engine::callVariants(const Interval& callable, const Haplotype& ref,
                                           const std::vector<Read*>& reads, std::vector<ReadClip>& clips,
                                           const std::vector<Allele>& haplotypes, const AreaInfo& tumorArea,
                                           const AreaInfo& normalArea, int32_t level,
                                           const std::vector<int32_t>& mateLinks,
                                           const std::vector<double>& likelihoods, LocusEventMap& events,
                                           std::vector<int32_t>& status) {
  alleleBuffer.assign(size_t(alleleBufferSize(callable, events)), 0);
  alleleCursor = 0;
  std::vector<VCFRecord> records;
  std::vector<SomaticCallInfo> infos;
  std::unique_ptr<Phaser> phaser;
  // The phaser gets the address of the vector, not of an element, so records may still grow and
  // reallocate while loci are added.
  if (phasing) phaser = std::make_unique<BuggyPhaser>(&haplotypes, &records);
  std::vector<uint8_t> haplotypeBits(haplotypes.size(), 0);
  std::vector<int32_t> mates(mateLinks);
  // The region is this shard's alone (ownRegion), even where it reaches
  // past the shard's end: all its loci are called here.
  for (auto& [p, list] : events) {
    if (uint32_t(p) < callable.begin || uint32_t(p) >= callable.end) continue;
    callLocus(p, ref, reads, clips, haplotypes, tumorArea, normalArea, level, mates, likelihoods, list, status,
              haplotypeBits, records, infos, phaser.get());
  }
  if (records.empty()) return 0;
  int32_t span = 0;
  if (phaser) {
    // Has to run before finishCalls, which writes the records out. The tumor is the header's first
    // sample and the normal its second.
    if (algo_->tumorIndex >= 0) phaser->phase(header->samples[0].c_str());
    if (algo_->normalIndex >= 0 && header->samples.size() > 1) phaser->phase(header->samples[1].c_str());
    span = phaser->spanTotal;
  }
  finishCalls(records, infos);
  return span;
}

// Appends nothing when the locus has no alternate or none passes the two initial thresholds.
// Otherwise it appends exactly one record, one info and, with phasing on, one phaser entry, which
// keeps the three in step.
void DAzideduvedu::Engine::callLocus(int32_t p, const Haplotype& ref, const std::vector<Read*>& reads,
                                     std::vector<ReadClip>& clips, const std::vector<Allele>& haplotypes,
                                     const AreaInfo& tumorArea, const AreaInfo& normalArea, int32_t level,
                                     std::vector<int32_t>& mates, const std::vector<double>& likelihoods,
                                     std::vector<LocusEvent>& locusEvents, std::vector<int32_t>& status,
                                     std::vector<uint8_t>& haplotypeBits, std::vector<VCFRecord>& records,
                                     std::vector<SomaticCallInfo>& infos, Phaser* phaser) {
  std::vector<std::vector<int>> lists(1);
  const Allele* locusRef = nullptr;
  AlleleNames names;
  int32_t L = 0;
  alleleLikelihoods(p, clips, haplotypes, locusEvents, level, likelihoods, status, haplotypeBits, locusRef, names, L,
                    lists);
  // This call and the overlap removal both take status and come before the sums, which admit only
  // clips carrying CLIP_ALLELE_PASS_OVERLAP. A sum moved above them would read bits that are not
  // settled yet.
  filterContamination(clips, names, level, status);
  call_region_removeOverlap(p, clips, level, mates, status);
  const int32_t n = int32_t(locusAlleles.size()), nA = n + 1;
  if (n == 0) return;
  const bool hasNormal = algo_->normalIndex >= 0;
  // One row of nA log10 likelihoods per clip: column 0 is the reference, column j + 1 the
  // alternate locusAlleles[j].
  auto row = [&](size_t r) { return alleleMatrix.data() + r * size_t(nA); };
  auto isTumor = [&](size_t r) { return readSampleIndex(clips[r].read) == algo_->tumorIndex; };
  const size_t nR = clips.size();

  std::vector<int32_t> count(size_t(nA), 0);
  for (size_t r = 0; r < nR; ++r) {
    // Reads of mapping quality 0 are kept out of the allele fraction, though the tumor likelihood
    // sums below still take them in.
    if (!(status[r] & CLIP_ALLELE_PASS_OVERLAP) || !isTumor(r) || clips[r].read->mapq == 0) continue;
    const int32_t a = informativeAllele(row(r), nA);
    if (a >= 0) ++count[size_t(a)];
  }
  std::vector<double> af(size_t(n), 0.0);
  for (int32_t j = 0; j < n; ++j) {
    // Each fraction is measured against the reference alone, leaving other alternates out: counts
    // of 30, 10 and 5 give 10/40 = 0.25 and 5/35 = 0.143. With a sum of 0 the fraction stays 0.
    const int32_t s = count[0] + count[size_t(j + 1)];
    if (s >= 1) af[size_t(j)] = double(count[size_t(j + 1)]) / s;
  }
  std::vector<double> tumorGL(size_t(nA), 0.0), normalGL(size_t(nA), 0.0);
  for (size_t r = 0; r < nR; ++r) {
    if (!(status[r] & CLIP_ALLELE_PASS_OVERLAP)) continue;
    const double* x = row(r);
    if (isTumor(r)) {
      // Column 0 sums the pure reference model; the others mix alternate and reference with
      // weights f and 1 - f in log space. At f = 0 the log weights are minus infinity and 0.
      tumorGL[0] += x[0];
      for (int32_t j = 0; j < n; ++j)
        tumorGL[size_t(j + 1)] +=
            approx_log10_sum(std::log10(af[size_t(j)]) + x[j + 1], x[0] + std::log10(1 - af[size_t(j)]));
    } else {
      int32_t mq = clips[r].read->mapq;
      const int32_t m = mates[r];
      // If the mate's clip comes later and passed the base filter, its mapping quality stands in
      // for this one's. The value only decides whether the clip counts at all. The test m > r also
      // rules out a negative link.
      if (m > int32_t(r) && (status[size_t(m)] & CLIP_PASS_BASE_FILTER)) mq = clips[size_t(m)].read->mapq;
      if (mq <= 0) continue;
      normalGL[0] += x[0];
      for (int32_t j = 0; j < n; ++j) normalGL[size_t(j + 1)] += approx_log10_sum(x[j + 1], x[0]) - kLog10Two;
    }
  }
  if (level & 0x100) {
    std::fprintf(stderr, "Calculated allelic fraction :");
    for (double v : af) std::fprintf(stderr, "\t%.6f", v);
    std::fprintf(stderr, "\nCalculated tumorGLs :");
    for (double v : tumorGL) std::fprintf(stderr, "\t%.6f", v);
    std::fprintf(stderr, "\nCalculated normalGLs :");
    for (double v : normalGL) std::fprintf(stderr, "\t%.6f", v);
    std::fputc('\n', stderr);
  }
  double T = std::numeric_limits<double>::lowest();
  if (hasNormal) {
    // A position at risk of being germline is held to min_dbsnp_normal_lod instead. Missing the
    // threshold does not drop the call; it adds germline_risk further down.
    T = germlineAtRisk(p, level) ? double(min_dbsnp_normal_lod) : min_normal_lod;
    if (level & 0x100) std::fprintf(stderr, "NORMAL_LOD_THRESHOLD %.6f\n", T);
  }
  int32_t numPass = 0, c = -1;
  double bestLod = 0;
  for (int32_t j = 0; j < n; ++j) {
    const double tlod = tumorGL[size_t(j + 1)] - tumorGL[0];
    // The negated comparisons also reject a NaN. These initial thresholds decide whether a record
    // exists, while min_tumor_lod later only adds a filter.
    if (!(tlod >= double(min_init_tumor_lod))) continue;
    if (hasNormal && !(normalGL[0] - normalGL[size_t(j + 1)] >= min_init_normal_lod)) continue;
    ++numPass;
    // Keeps the highest tumor log-odds; on a tie the earlier alternate stays. Counting goes on,
    // since more than one passing alternate marks the site as triallelic.
    if (c < 0 || tlod > bestLod) {
      c = j;
      bestLod = tlod;
    }
  }
  if (level & 0x100) std::fprintf(stderr, "numPass %d call_alt_idx %d\n", numPass, c);
  if (numPass == 0) return;
  const double tlod = tumorGL[size_t(c + 1)] - tumorGL[0];
  const double nlod = normalGL[0] - normalGL[size_t(c + 1)];

  // The two vectors grow together because regionFilters pairs them by index.
  records.emplace_back();
  infos.emplace_back();
  VCFRecord& rec = records.back();
  SomaticCallInfo& info = infos.back();
  const std::string& tumorName = header->samples[0];
  const char* tumorCol = tumorName.c_str();
  const char* normalCol = hasNormal && header->samples.size() > 1 ? header->samples[1].c_str() : nullptr;
  const Allele& callAlt = locusAlleles[size_t(c)];
  const Allele& eventRef = *eventRefs[size_t(c)];
  rec.chrom = context->shard.contig;
  rec.pos = uint32_t(p);
  rec.end = uint32_t(p + eventRef.length);
  if (ann_entropy) {
    rec.addFormat(tumorCol, "HENTROPY", "%0.3f", tumorArea.entropy);
    if (normalCol) rec.addFormat(normalCol, "HENTROPY", "%0.3f", normalArea.entropy);
  }
  const char* refAt = ref.bases + (p - ref.loc.start);
  // The number of bases the padding added. With L = 4, d = 2 and a padded alternate of 3 bases,
  // the record gets a REF of 2 bases and an alternate of 1.
  const int32_t d = callAlt.extra;
  if (d != 0) {
    // The alternate was padded to the locus's longest REF: write it bare.
    rec.ref = {refAt, L - d, 0};
    rec.alts.push_back({callAlt.bases, callAlt.length - d, 0});
  } else {
    rec.ref = eventRef;
    rec.alts.push_back({callAlt.bases, callAlt.length, 0});
  }
  if (hasNormal && T > nlod) info.filters.insert("germline_risk");
  if (numPass != 1) info.filters.insert("triallelic_site");
  rec.addInfo("HCNT", "%d", int(lists[size_t(c + 1)].size()));
  if (hasNormal) rec.addInfo("NLOD", "%.2f", nlod);
  rec.addInfo("TLOD", "%.2f", tlod);

  if ((filter_flags & kFilterStrandBias) && numPass == 1) {
    // Index 0 is the forward strand and 1 the reverse, from the SAM reverse flag. The depth also
    // counts uninformative reads, as it feeds the power estimate and not a fraction.
    int32_t depth[2] = {0, 0}, refc[2] = {0, 0}, altc[2] = {0, 0};
    for (size_t r = 0; r < nR; ++r) {
      if (!(status[r] & CLIP_ALLELE_PASS_OVERLAP) || !isTumor(r) || clips[r].read->mapq == 0) continue;
      const int s = (clips[r].read->flag & 0x10) ? 1 : 0;
      ++depth[s];
      const int32_t a = informativeAllele(row(r), nA);
      if (a == 0) ++refc[s];
      else if (a == c + 1) ++altc[s];
    }
    double afs[2], lod[2] = {0, 0};
    for (int s = 0; s < 2; ++s) afs[s] = refc[s] + altc[s] > 0 ? double(altc[s]) / (refc[s] + altc[s]) : 0.0;
    for (size_t r = 0; r < nR; ++r) {
      if (!(status[r] & CLIP_ALLELE_PASS_OVERLAP) || !isTumor(r)) continue;
      const int s = (clips[r].read->flag & 0x10) ? 1 : 0;
      const double* x = row(r);
      lod[s] += approx_log10_sum(std::log10(afs[s]) + x[c + 1], x[0] + std::log10(1 - afs[s])) - x[0];
    }
    const double pf = algo_->strandPower.power(depth[0], af[size_t(c)]);
    const double pr = algo_->strandPower.power(depth[1], af[size_t(c)]);
    rec.addInfo("TLOD_FWD", "%.2f", lod[0]);
    rec.addInfo("TLOD_REV", "%.2f", lod[1]);
    rec.addInfo("TUMOR_SB_POWER_FWD", "%.3f", pf);
    rec.addInfo("TUMOR_SB_POWER_REV", "%.3f", pr);
    const double minPower = double(min_strand_bias_power), minLod = double(min_strand_bias_lod);
    // A low log-odds on one strand counts against the call only if that strand's depth gave enough
    // power to see the alternate there.
    if ((pf > minPower && lod[0] < minLod) || (pr > minPower && lod[1] < minLod))
      info.filters.insert("strand_artifact");
  }
  for (size_t r = 0; r < nR; ++r) {
    const int32_t s = status[r];
    if (!(s & CLIP_OVERLAPS_LOCUS)) continue;
    // A clip that passed the base filter but lacks CLIP_FITS_HAPLOTYPES is left out, while one
    // that failed the base filter can still be marked. The marks must be set before
    // annotateSamples receives status.
    if ((s & CLIP_PASS_BASE_FILTER) && !(s & CLIP_FITS_HAPLOTYPES)) continue;
    const Read* rd = clips[r].read;
    if (rd->end > uint32_t(p) && uint32_t(p + L) > rd->pos) status[r] |= CLIP_ANNOTATE;
  }
  rec.addFormat(tumorCol, "GT", "0/1");
  rec.addFormat(tumorCol, "AF", "%0.3f", af[size_t(c)]);
  info.tumorAf = af[size_t(c)];
  if (normalCol) {
    int32_t nref = 0, nalt = 0;
    for (size_t r = 0; r < nR; ++r) {
      if (!(status[r] & CLIP_ALLELE_PASS_OVERLAP) || isTumor(r)) continue;
      const int32_t a = informativeAllele(row(r), nA);
      if (a == 0) ++nref;
      else if (a == c + 1) ++nalt;
    }
    rec.addFormat(normalCol, "GT", "0/0");
    if (nref + nalt > 0) {
      info.normalAf = double(nalt) / (nref + nalt);
      rec.addFormat(normalCol, "AF", "%0.3f", info.normalAf);
    }
  }
  const Allele refAllele{refAt, int32_t(rec.ref.length), 0};
  {
    static ProfileCounter* counter = get_profile_counter("annotate");
    ProfileTimer timer(counter);
    // Must run before the filters below, which read the normal's alternate counts, the repeat
    // units and the read positions from the info passed in here.
    annotateSamples(p, ref, refAllele, reads, clips, status, c, *locusRef, rec, info);
  }
  if (tlod < double(min_tumor_lod)) info.filters.insert("t_lod_fstar");
  if (filter_t_alt_frac > info.tumorAf) info.filters.insert("low_t_alt_frac");
  if (!detect_pon) {
    std::vector<VCFLine*> lines;
    for (auto& pon : ponReaders) {
      lines.clear();
      pon->getRecords(uint32_t(p), uint32_t(p) + 1, lines);
      for (const VCFLine* l : lines)
        if (l->pos == uint32_t(p)) info.filters.insert("panel_of_normals");
    }
    if ((info.normalAltCount > max_normal_alt_cnt || info.normalAf > max_normal_alt_frac) &&
        info.normalAltQualSum > max_normal_alt_qsum)
      info.filters.insert("alt_allele_in_normal");
    if ((filter_flags & kFilterStrContraction) && info.repeatUnitLength > 1 && info.rpaRef - info.rpaAlt == 1)
      info.filters.insert("str_contraction");
    if (filter_flags & kFilterClusteredReadPosition) {
      const double* q = info.position;
      // A negative median or deviation never counts as near; medianAndMad gives -1 for an empty
      // list.
      auto near = [&](double median, double mad) {
        return 0 <= median && median <= min_pir_median && 0 <= mad && mad <= min_pir_mad;
      };
      if (near(q[0], q[2]) || near(q[1], q[3])) info.filters.insert("clustered_read_position");
    }
  }
  annotateDbsnp(p, rec, *locusRef, callAlt);
  if (phaser) {
    // A copy, so locusAlleles keeps its lengths. The alternates not called get length 0 instead of
    // being removed, so the indices still line up with lists.
    std::vector<Allele> alts(locusAlleles);
    for (int32_t j = 0; j < n; ++j)
      if (j != c) alts[size_t(j)].length = 0;
    phaser->add(alts, lists);
  }
}

void DAzideduvedu::Engine::finishCalls(std::vector<VCFRecord>& records, std::vector<SomaticCallInfo>& infos) {
  regionFilters(records, infos);
  for (VCFRecord& rec : records) writeCall(rec);
}

// Both distances are taken from the first record, not between neighbours: positions 100, 150 and
// 151 give 50 and 51.
void DAzideduvedu::Engine::regionFilters(std::vector<VCFRecord>& records, std::vector<SomaticCallInfo>& infos) const {
  const size_t r = records.size();
  int64_t minEd = 0, maxEd = 0;
  for (size_t k = 1; k < r; ++k) {
    const int64_t dist = int64_t(records[k].pos) - int64_t(records[0].pos);
    if (k == 1 || dist < minEd) minEd = dist;
    if (k == 1 || dist > maxEd) maxEd = dist;
  }
  // The limit is exclusive: records at 100 and 102 are not clustered, 100 and 103 are.
  const bool clustered = r > 1 && maxEd > 2;
  for (size_t k = 0; k < r; ++k) {
    VCFRecord& rec = records[k];
    SomaticCallInfo& info = infos[k];
    rec.addInfo("ECNT", "%d", int(r));
    if (r == 1) {
      rec.addInfo("MIN_ED", "%s", ".");
      rec.addInfo("MAX_ED", "%s", ".");
    } else {
      rec.addInfo("MIN_ED", "%lld", (long long)minEd);
      rec.addInfo("MAX_ED", "%lld", (long long)maxEd);
    }
    if (!detect_pon) {
      // A record already filtered for alternate reads in the normal gets neither label. Otherwise
      // a single such read takes precedence over the event count, which needs three records.
      if (!info.filters.count("alt_allele_in_normal") && r > 1) {
        if (info.normalAltCount > 0) info.filters.insert("multi_event_alt_allele_in_normal");
        else if (r >= 3) info.filters.insert("homologous_mapping_event");
      }
      if (clustered) info.filters.insert("clustered_events");
    }
    for (const std::string& f : info.filters) rec.addFilter(f.c_str());
    // PASS is added only when neither callLocus nor this function set a filter, so this has to
    // stay last.
    if (info.filters.empty()) rec.addFilter("PASS");
  }
}
