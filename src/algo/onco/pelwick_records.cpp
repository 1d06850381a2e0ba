// The records of the combined caller's SNV and indel detector: every
// alternate of a locus that passes the tumor and normal test becomes a record
// of its own, with the evidence of the overlap-filtered reads and (in syn
// modes) of the low-mapping-quality pass, a QUAL from the two LOD margins and
// tumor-normal Fisher p-values; after the region come the pattern phasing,
// the syn-mode screening, the event counts and the threshold stage.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>

#include "algo/annotator/annotation_context.h"
#include "algo/onco/pelwick_detector.h"
#include "algo/onco/pelwick_phaser.h"
#include "readdata/reads/read.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_line.h"

namespace {

// Name, clip start, clip length, CIGAR and sample letter of a clip, for the
// locus debug lines.
void printNovoClip(const ReadClip& clip, bool normal) {
  // Positions print counted from 1, and no newline is written: the caller adds its own columns or
  // ends the line.
  const Read* r = clip.read;
  std::fprintf(stderr, "%s\t%u\t%d\t%s\t%c", r->name ? r->name : "", clip.refBegin + 1, clip.length(),
               r->cigarString().c_str(), normal ? 'N' : 'T');
}

}  // namespace

// Turns the margins over the LOD thresholds into a phred-scaled quality by taking 10^-margin as
// the odds against the call. Without a normal, a margin of 2 gives 0.01 / 1.01, about 20.04, and a
// margin of 0 gives 0.5, about 3.01. With a normal the two error terms add up, so margins of 2 and
// 2 give 0.02 / 1.02, about 17.08, and the weaker margin dominates.
double tnQual(double tlodMargin, bool haveNormal, double nlodMargin) {
  double p = std::pow(10.0, -tlodMargin);
  if (!haveNormal) {
    p = p / (p + 1);
  } else {
    const double q = std::pow(10.0, -nlodMargin);
    p = (p + q) / (p + 1 + q);
  }
  // A margin too large for a double's range: the linear limit.
  return p == 0 ? 10 * tlodMargin : -10 * std::log10(p);
}

// In syn mode 0 the base class decides. In the other modes clip length alone does: 30 bases or
// more pass, and a shorter clip gets NaN in the first cell of its row (row r starts at r * n), its
// other cells staying as they were. With no alleles there is no row to write to, hence the test on
// n.
void DAzideduveduNovo::Engine::markLikelihoodReads(const std::vector<Allele>& alleles,
                                                    const std::vector<ReadClip>& clips, std::vector<int32_t>& status,
                                                    std::vector<double>& likelihoods) {
  if (novo.syn_mode == 0) {
    DAzideduvedu::Engine::markLikelihoodReads(alleles, clips, status, likelihoods);
    return;
  }
  const size_t n = alleles.size();
  for (size_t r = 0; r < clips.size(); ++r) {
    if (clips[r].length() >= 30)
      status[r] |= CLIP_PASS_BASE_FILTER;
    else if (n > 0)
      likelihoods[r * n] = std::numeric_limits<double>::quiet_NaN();
  }
}

// Calls the event loci inside `callable` one by one, then works on the region's records as a
// whole. The order of the later steps matters: phasing addresses records by index, so it precedes
// the screening that removes some, and the event counts follow the screening so that they are made
// from the survivors. Returns the phaser's span, or 0 without phasing.
int32_t DAzideduveduNovo::Engine::callVariants(const Interval& callable, const Haplotype& ref,
                                               const std::vector<Read*>& reads, std::vector<ReadClip>& clips,
                                               const std::vector<Allele>& haplotypes, const AreaInfo& tumorArea,
                                               const AreaInfo& normalArea, int32_t level,
                                               const std::vector<int32_t>& mateLinks,
                                               const std::vector<double>& likelihoods, LocusEventMap& events,
                                               std::vector<int32_t>& status) {
  const auto* base = static_cast<DAzideduvedu*>(algo);
  const bool haveNormal = base->normalIndex >= 0;
  const bool givenMode = given != nullptr;
  const bool debug = (level & 0x100) != 0;
  const int32_t syn = novo.syn_mode;
  const char* tumorCol = header->samples[0].c_str();
  const char* normalCol = haveNormal && header->samples.size() > 1 ? header->samples[1].c_str() : nullptr;
  const size_t nR = clips.size();

  alleleBuffer.assign(size_t(alleleBufferSize(callable, events)), 0);
  alleleCursor = 0;
  std::vector<int32_t> selected(haplotypes.size(), 0);
  selectHaplotypes(nR, haplotypes.size(), likelihoods, selected, prune_factor);
  std::vector<VCFRecord> records;
  std::vector<TNCandidate> candidates;
  std::unique_ptr<BuggyTNPhaser> phaser;
  // The phaser keeps a reference to `records`, so it sees each record as it is appended.
  if (phasing) phaser = std::make_unique<BuggyTNPhaser>(haplotypes, records, selected);
  std::vector<uint8_t> haplotypeBits(haplotypes.size(), 0);
  std::vector<int32_t> mates(mateLinks);
  std::vector<double> savedMatrix;

  auto isTumor = [&](size_t r) { return readSampleIndex(clips[r].read) == base->tumorIndex; };
  auto printRow = [&](size_t r, size_t n) {
    printNovoClip(clips[r], !isTumor(r));
    for (size_t a = 0; a < n; ++a) std::fprintf(stderr, "\t%f", alleleMatrix[r * n + a]);
    std::fputc('\n', stderr);
  };

  // Handles one locus: gets the allele likelihoods, tags the reads each pass may count, tests
  // every alternate and appends one record per survivor. Given mode goes on where the ordinary
  // mode gives up: at a locus not reached, at a failed LOD test and at an alternate without
  // counted reads.
  auto callLocusAlternates = [&](int32_t p, std::vector<LocusEvent>& locusEvents) {
    std::vector<std::vector<int>> lists(1);
    const Allele* locusRef = nullptr;
    AlleleNames names;
    int32_t L = 0;
    const bool reached = alleleLikelihoods(p, clips, haplotypes, locusEvents, level, likelihoods, status,
                                           haplotypeBits, locusRef, names, L, lists);
    if (!reached && !givenMode) return;
    filterContamination(clips, names, level, status);
    if (syn > 0) {
      // Overlapping mates both count here; mapping quality only splits the
      // two passes.
      for (size_t r = 0; r < nR; ++r) {
        if (!(status[r] & CLIP_PASS_CONTAMINATION)) continue;
        // The low-mapping-quality set contains the ordinary one: with a minimum of 20, a read of
        // mapping quality 10 gets only this flag and one of 30 gets both.
        status[r] |= CLIP_ALLELE_PASS_OVERLAP_LOWMQ;
        if (int32_t(clips[r].read->mapq) >= call_min_map_qual) status[r] |= CLIP_ALLELE_PASS_OVERLAP;
      }
    } else {
      call_region_removeOverlap(p, clips, level, mates, status);
    }
    const size_t A = locusAlleles.size(), nA = A + 1;
    if (A == 0 || !locusRef) return;
    // T decides which alternates are called; W is read just for the LOWMQ values of the syn modes.
    TNInfo T(A), W(A);
    if (debug) std::fputs("Calculat TNInfo for CLIP_ALLELE_PASS_OVERLAP:\n", stderr);
    calcTNInfo(clips, status, CLIP_ALLELE_PASS_OVERLAP, T, level);
    if (debug) std::fputs("Calculat TNInfo for CLIP_ALLELE_PASS_OVERLAP_LOWMQ:\n", stderr);
    calcTNInfo(clips, status, CLIP_ALLELE_PASS_OVERLAP_LOWMQ, W, level);

    // Without a normal this stays at the lowest double. The normal margin derived from it is then
    // a huge number without meaning, which tnQual ignores.
    double threshold = std::numeric_limits<double>::lowest();
    bool atRisk = false;
    if (haveNormal) {
      atRisk = germlineAtRisk(p, level);
      threshold = atRisk ? double(min_dbsnp_normal_lod) : min_normal_lod;
      if (debug) std::fprintf(stderr, "NORMAL_LOD_THRESHOLD %.6f\n", threshold);
    }
    std::vector<uint8_t> passes(A, 0);
    int32_t numPass = 0, lastPass = -1;
    for (size_t k = 0; k < A; ++k) {
      // The differences run in opposite directions, alternate minus reference for the tumor and
      // reference minus alternate for the normal, so a large value speaks for a somatic call in
      // both. Tumor values of -50 for the reference and -42 for the alternate give 8.
      const double tlod = T.tumor[k + 1] - T.tumor[0];
      const double nlod = T.normal[0] - T.normal[k + 1];
      // Passing here only earns a record; min_tumor_lod is applied later, as a filter.
      if ((tlod >= double(min_init_tumor_lod) && (!haveNormal || nlod >= min_init_normal_lod)) || givenMode) {
        passes[k] = 1;
        ++numPass;
        lastPass = int32_t(k);
      } else {
        // A failed alternate is invisible to the phaser.
        locusAlleles[k].length = 0;
      }
    }
    if (debug) {
      std::fprintf(stderr, "numPass %d call_alt_idx %d\n", numPass, lastPass < 0 ? 0 : lastPass);
      if (numPass > 0) {
        std::fputs("recover filtered reads\n", stderr);
        for (size_t r = 0; r < nR; ++r)
          if ((status[r] & CLIP_OVERLAPS_LOCUS) && !(status[r] & CLIP_PASS_BASE_FILTER)) {
            printNovoClip(clips[r], !isTumor(r));
            std::fputc('\n', stderr);
          }
        std::fputs("annotation read likelihoods per allele\n", stderr);
        for (int pass = 0; pass < 2; ++pass)
          for (size_t r = 0; r < nR; ++r)
            if ((status[r] & CLIP_ANNOTATE) && isTumor(r) == (pass == 1)) printRow(r, nA);
      }
    }
    if (numPass == 0) return;

    int32_t passesLeft = numPass;
    for (size_t k = 0; k < A; ++k) {
      if (!passes[k]) continue;
      // Lowered before the `continue` below, so it tells how many passing alternates are still to
      // come whether or not this one yields a record.
      --passesLeft;
      AltRefCounts C, CL;
      if (debug) std::fputs("calcAltRefCnt for CLIP_ALLELE_PASS_OVERLAP:\n", stderr);
      calcAltRefCnt(clips, status, CLIP_ALLELE_PASS_OVERLAP, int32_t(k), C, level);
      if (syn > 0) {
        if (debug) std::fputs("calcAltRefCnt for CLIP_ALLELE_PASS_OVERLAP_LOWMQ:\n", stderr);
        calcAltRefCnt(clips, status, CLIP_ALLELE_PASS_OVERLAP_LOWMQ, int32_t(k), CL, level);
      }
      if (T.ref[k] + T.alt[k] == 0 && !givenMode) continue;

      // The two vectors grow together, and entry i of one belongs to entry i of the other. The
      // references taken next hold only until the next append, and the phaser derives the record's
      // number from the vector's size.
      records.emplace_back();
      candidates.emplace_back();
      VCFRecord& rec = records.back();
      TNCandidate& cand = candidates.back();
      const Allele& alt = locusAlleles[k];
      const Allele& eventRef = *eventRefs[k];
      // The bases begin at ref.loc.start: with a start of 1000 and p = 1025 this points at base
      // 25.
      const char* refAt = ref.bases + (p - ref.loc.start);
      rec.chrom = context->shard.contig;
      rec.pos = uint32_t(p);
      rec.end = uint32_t(p + eventRef.length);
      if (ann_entropy) {
        rec.addFormat(tumorCol, "HENTROPY", "%0.3f", tumorArea.entropy);
        if (normalCol) rec.addFormat(normalCol, "HENTROPY", "%0.3f", normalArea.entropy);
      }
      // With L = 4, a substitution A>C padded to ACGT>CCGT has extra 3 and length 4, so REF and
      // ALT both come out as one base.
      if (alt.extra != 0) {
        // Padded to the locus's longest REF: the record shows the event bare.
        rec.ref = {refAt, L - alt.extra, 0};
        rec.alts.push_back({alt.bases, alt.length - alt.extra, 0});
      } else {
        rec.ref = eventRef;
        rec.alts.push_back({alt.bases, alt.length, 0});
      }

      cand.tlod = T.tumor[k + 1] - T.tumor[0];
      cand.nlod = T.normal[0] - T.normal[k + 1];
      cand.nlodMargin = cand.nlod - threshold;
      cand.germlineAtRisk = atRisk;
      // This filter name is also what tells the phaser below that the call is a germline risk.
      if (haveNormal && cand.nlod < threshold) cand.filters.insert("germline_risk");
      // numPass counts alternates that passed the LOD test, including one skipped above for having
      // no counted reads.
      if (numPass != 1) cand.filters.insert("triallelic_site");
      rec.addFormat(tumorCol, "GT", "0/1");
      rec.addInfo("HCNT", "%d", int(lists[k + 1].size()));
      cand.nlodf = T.normalf[0] - T.normalf[k + 1];
      rec.addInfo("NLOD", cand.nlod);
      rec.addInfo("NLODF", cand.nlodf);
      rec.addInfo("TLOD", cand.tlod);
      if (syn > 0) {
        cand.tlodLowMq = W.tumor[k + 1] - W.tumor[0];
        cand.nlodLowMq = W.normal[0] - W.normal[k + 1];
        cand.nlodfLowMq = W.normalf[0] - W.normalf[k + 1];
        rec.addInfo("TLODLOWMQ", cand.tlodLowMq);
        rec.addInfo("NLODLOWMQ", cand.nlodLowMq);
        rec.addInfo("NLODFLOWMQ", cand.nlodfLowMq);
      }
      cand.tumorAf = T.af[k];
      cand.tumorAfdp = T.ref[k] + T.alt[k];
      cand.tumorAlthc = C.tumorHcAlt;
      rec.addFormat(tumorCol, "AF", "%0.3f", cand.tumorAf);
      rec.addFormat(tumorCol, "AFDP", cand.tumorAfdp);
      rec.addFormat(tumorCol, "ALTHC", C.tumorHcAlt);
      rec.addFormat(tumorCol, "DPHC", C.tumorHcAlt + C.tumorHcRef);
      if (syn > 0) {
        cand.tumorAfLowMq = W.af[k];
        cand.tumorAfdpLowMq = W.ref[k] + W.alt[k];
        cand.tumorAlthcLowMq = CL.tumorHcAlt;
        rec.addFormat(tumorCol, "AFLOWMQ", "%0.3f", cand.tumorAfLowMq);
        rec.addFormat(tumorCol, "AFDPLOWMQ", cand.tumorAfdpLowMq);
        rec.addFormat(tumorCol, "ALTHCLOWMQ", CL.tumorHcAlt);
        rec.addFormat(tumorCol, "DPHCLOWMQ", CL.tumorHcAlt + CL.tumorHcRef);
      }
      // The annotation flag is rebuilt for each alternate, because rec.end depends on the
      // alternate's own REF. Reads that passed the base filter must also fit the haplotypes, while
      // reads that failed it stay in. The read's alignment must meet the half-open record: for pos
      // 100 and end 101, a read whose end is 100 is out.
      for (size_t r = 0; r < nR; ++r) {
        int32_t& s = status[r];
        s &= ~CLIP_ANNOTATE;
        if (!(s & CLIP_OVERLAPS_LOCUS)) continue;
        if ((s & CLIP_PASS_BASE_FILTER) && !(s & CLIP_FITS_HAPLOTYPES)) continue;
        const Read* rd = clips[r].read;
        if (rd->pos < rec.end && rd->end > rec.pos) s |= CLIP_ANNOTATE;
      }
      if (normalCol) {
        const int32_t depth = C.normalAlt + C.normalRef;
        cand.normalAltCount = C.normalAlt;
        cand.normalAfdp = depth;
        cand.normalAf = depth >= 1 ? double(C.normalAlt) / depth : 0.0;
        cand.normalAlthc = C.normalHcAlt;
        rec.addFormat(normalCol, "GT", "0/0");
        rec.addFormat(normalCol, "AF", "%0.3f", cand.normalAf);
        rec.addFormat(normalCol, "AFDP", depth);
        rec.addFormat(normalCol, "ALTHC", C.normalHcAlt);
        rec.addFormat(normalCol, "DPHC", C.normalHcAlt + C.normalHcRef);
        if (syn > 0) {
          const int32_t depthLowMq = CL.normalAlt + CL.normalRef;
          cand.normalAfdpLowMq = depthLowMq;
          cand.normalAfLowMq = depthLowMq >= 1 ? double(CL.normalAlt) / depthLowMq : 0.0;
          cand.normalAlthcLowMq = CL.normalHcAlt;
          rec.addFormat(normalCol, "AFLOWMQ", "%0.3f", cand.normalAfLowMq);
          rec.addFormat(normalCol, "AFDPLOWMQ", depthLowMq);
          rec.addFormat(normalCol, "ALTHCLOWMQ", CL.normalHcAlt);
          rec.addFormat(normalCol, "DPHCLOWMQ", CL.normalHcAlt + CL.normalHcRef);
        }
      }
      // The annotators blank the rows they must not see; a later alternate
      // of the locus still needs them.
      if (passesLeft > 0) savedMatrix = alleleMatrix;
      SomaticCallInfo info;
      // The annotators get the locus's full REF of length L, not the trimmed one stored in the
      // record.
      const Allele refAllele{refAt, L, 0};
      annotateSamples(p, ref, refAllele, reads, clips, status, int32_t(k), *locusRef, rec, info);
      if (passesLeft > 0) alleleMatrix.swap(savedMatrix);
      cand.normalAltQualSum = info.normalAltQualSum;
      cand.repeatUnitLength = info.repeatUnitLength;
      cand.repeatUnit = info.repeatUnit;
      cand.rpaRef = info.rpaRef;
      cand.rpaAlt = info.rpaAlt;

      cand.tlodMargin = cand.tlod - double(min_tumor_lod);
      if (cand.tlod < double(min_tumor_lod)) cand.filters.insert("t_lod_fstar");
      if (cand.tumorAf < filter_t_alt_frac) cand.filters.insert("low_t_alt_frac");
      // With detect_pon set, none of the three filters in this block is applied.
      if (!detect_pon) {
        std::vector<VCFLine*> lines;
        for (auto& pon : ponReaders) {
          lines.clear();
          pon->getRecords(uint32_t(p), uint32_t(p) + 1, lines);
          // Only an entry that starts at p counts. Its alleles are not compared, so a different
          // variant at that position marks the call too.
          for (const VCFLine* l : lines)
            if (l->pos == uint32_t(p)) cand.filters.insert("panel_of_normals");
        }
        // Either the count or the fraction reaching its limit is enough, but the quality sum must
        // also exceed its own.
        if (haveNormal &&
            (cand.normalAltCount >= max_normal_alt_cnt || cand.normalAf >= max_normal_alt_frac) &&
            cand.normalAltQualSum > max_normal_alt_qsum)
          cand.filters.insert("alt_allele_in_normal");
        // Exactly one repeat unit lost, with units of two bases or more: CACACA to CACA has counts
        // 3 and 2 and is marked.
        if ((filter_flags & kFilterStrContraction) && cand.repeatUnitLength > 1 && cand.rpaRef - cand.rpaAlt == 1)
          cand.filters.insert("str_contraction");
      }
      annotateDbsnp(p, rec, *locusRef, alt);
      rec.qual = tnQual(cand.tlodMargin, haveNormal, cand.nlodMargin);
      // Comes after the filters and the append, because add() takes the newest record as its
      // subject. Alternates that failed the LOD test have length 0 here.
      if (phaser) phaser->add(locusAlleles, lists, cand.filters.count("germline_risk") != 0);
    }
  };

  // The region is this shard's alone, even past the shard's end: all its
  // loci are called here.
  for (auto& [p, list] : events) {
    if (uint32_t(p) < callable.begin || uint32_t(p) >= callable.end) continue;
    callLocusAlternates(p, list);
  }

  int32_t span = 0;
  if (phaser) {
    if (!records.empty()) {
      if (base->tumorIndex >= 0) phaser->phase(tumorCol);
      if (normalCol) phaser->phase(normalCol);
    }
    span = phaser->span();
    // Dropped before the screening moves and removes records, after which its stored numbers would
    // point at other records.
    phaser.reset();
  }
  if (records.empty()) return span;

  // Fisher p-values of the tumor against the normal: by allele fraction,
  // then by high-confidence alt reads.
  auto pValues = [](TNCandidate& c) {
    // Each table holds the two depths, then the two alternate counts, tumor before normal. The
    // count is recovered from the fraction: depth 40 and fraction 0.15 give 6, and rounding keeps
    // a product just under 6 from losing a read.
    int32_t t1[4] = {c.tumorAfdp, c.normalAfdp, int32_t(std::lround(c.tumorAfdp * c.tumorAf)),
                     int32_t(std::lround(c.normalAfdp * c.normalAf))};
    c.pv = tnFisherTest(t1).first;
    int32_t t2[4] = {c.tumorAfdp, c.normalAfdp, c.tumorAlthc, c.normalAlthc};
    c.pv2 = tnFisherTest(t2).first;
    int32_t t3[4] = {c.tumorAfdpLowMq, c.normalAfdpLowMq, int32_t(std::lround(c.tumorAfdpLowMq * c.tumorAfLowMq)),
                     int32_t(std::lround(c.normalAfdpLowMq * c.normalAfLowMq))};
    c.pvLowMq = tnFisherTest(t3).first;
    int32_t t4[4] = {c.tumorAfdpLowMq, c.normalAfdpLowMq, c.tumorAlthcLowMq, c.normalAlthcLowMq};
    c.pvLowMq2 = tnFisherTest(t4).first;
  };
  // From mode 2 on weak candidates are removed outright, and from mode 3 on, with a normal, also
  // those with pv or pv2 above 0.2. Given mode removes none. Survivors slide down to index `kept`:
  // when record 1 of 0 to 3 is dropped, 2 and 3 move to 1 and 2.
  if (syn >= 2) {
    size_t kept = 0;
    for (size_t i = 0; i < records.size(); ++i) {
      TNCandidate& c = candidates[i];
      if (!givenMode && isWeakCandidate(c, haveNormal)) continue;
      if (syn >= 3 && haveNormal) {
        pValues(c);
        if (!givenMode && (c.pv > 0.2 || c.pv2 > 0.2)) continue;
        records[i].addInfo("PV", c.pv);
        records[i].addInfo("PV2", c.pv2);
        records[i].addInfo("PVLOWMQ", c.pvLowMq);
        records[i].addInfo("PVLOWMQ2", c.pvLowMq2);
      }
      // What the locus steps gathered gives way to the screening; only the
      // threshold stage names filters from here on.
      c.filters.clear();
      if (kept != i) {
        records[kept] = std::move(records[i]);
        candidates[kept] = std::move(candidates[i]);
      }
      ++kept;
    }
    records.resize(kept);
    candidates.resize(kept);
  } else if (haveNormal) {
    // Modes 0 and 1 report the p-values without dropping a record for them.
    for (size_t i = 0; i < records.size(); ++i) {
      pValues(candidates[i]);
      records[i].addInfo("PV", "%.4f", candidates[i].pv);
      records[i].addInfo("PV2", "%.4f", candidates[i].pv2);
    }
  }

  std::vector<uint32_t> positions;
  positions.reserve(records.size());
  // Taken after the screening, so dropped records have no part in the event counts and distances.
  for (const VCFRecord& r : records) positions.push_back(r.pos);
  setEventCounts(positions, candidates);
  for (size_t i = 0; i < records.size(); ++i) {
    VCFRecord& rec = records[i];
    const TNCandidate& c = candidates[i];
    rec.addInfo("ECNT", "%d", c.ecnt);
    // A single record has no neighbour to measure a distance to, so both fields get the VCF
    // missing value.
    if (records.size() == 1) {
      rec.addInfo("MIN_ED", "%s", ".");
      rec.addInfo("MAX_ED", "%s", ".");
    } else {
      rec.addInfo("MIN_ED", "%d", c.minEd);
      rec.addInfo("MAX_ED", "%d", c.maxEd);
    }
  }
  // A null result means no filter. The screening emptied the sets, so this adds at most one name
  // per record.
  if (syn == 4) {
    for (size_t i = 0; i < records.size(); ++i) {
      const VCFRecord& rec = records[i];
      const int32_t altLength = rec.alts.empty() ? 0 : rec.alts[0].length;
      if (const char* f = synThresholdFilter(candidates[i], rec.chrom.c_str(), rec.ref.length, altLength, haveNormal,
                                             *thresholds))
        candidates[i].filters.insert(f);
    }
  }
  for (size_t i = 0; i < records.size(); ++i) {
    VCFRecord& rec = records[i];
    // PASS is written only when the set is empty, so it never stands beside a filter name.
    if (candidates[i].filters.empty()) rec.addFilter("PASS");
    for (const std::string& f : candidates[i].filters) rec.addFilter(f.c_str());
    writeCall(rec);
  }
  return span;
}
