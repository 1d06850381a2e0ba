// The feature-graph assembler's entry point: scaffolds coloured greedily
// into compatible groups, colours completed with default alleles and turned
// into haplotypes, and the region check of the feature statistics.
#include <algorithm>
#include <memory>
#include <stdexcept>

#include "algo/assembler/feature_graph.h"
#include "algo/assembler/haplotype_align.h"
#include "base/logger.h"

namespace {

Logger& featureGraphLogger() {
  static Logger logger("FeatureGraphAssembler");
  return logger;
}

// The span [first, last) covers the entries that are not -1, so later loops can skip the silent
// ends of the key. Key {-1, 2, -1, 0, -1} gives first 1 and last 4; the -1 inside the span still
// has to be tested. A key with nothing but -1 gets first = key size and last = 0, an empty span.
struct ScaffoldRecord {
  std::vector<int32_t> alleles;
  int32_t count = 0;
  int32_t first = 0;
  int32_t last = 0;
};

// Keeps the iteration order of the map, because colorRecords walks the result with a single
// forward index.
std::vector<ScaffoldRecord> makeRecords(const ScaffoldMap& scaffolds) {
  std::vector<ScaffoldRecord> out;
  out.reserve(scaffolds.size());
  for (const auto& [key, count] : scaffolds) {
    ScaffoldRecord r;
    r.alleles = key;
    r.count = count;
    r.first = int32_t(key.size());
    r.last = 0;
    for (int32_t i = 0; i < int32_t(key.size()); ++i) {
      if (key[size_t(i)] == -1) continue;
      r.first = std::min(r.first, i);
      r.last = i + 1;
    }
    out.push_back(std::move(r));
  }
  return out;
}

// An entry of -1 on either side fits anything, so only two different known alleles clash. Colour
// {0, 1, -1} accepts {-1, 1, 2} but not {0, 2, -1}. The colour must be at least r.last entries
// long, as it is indexed without a check.
bool compatible(const std::vector<int32_t>& color, const ScaffoldRecord& r) {
  for (int32_t i = r.first; i < r.last; ++i) {
    const int32_t a = r.alleles[size_t(i)], c = color[size_t(i)];
    if (a != -1 && c != -1 && a != c) return false;
  }
  return true;
}

// Records must come in ascending order of first: k moves on only while a record starts at f, so
// one that is out of order would hold back itself and all that follow. A record with no known
// allele has first equal to its key size, so with keys of featureCount entries it is never picked
// and makes no colour.
void colorRecords(const std::vector<ScaffoldRecord>& records, size_t featureCount, std::vector<FeatureColor>& colors) {
  size_t k = 0;
  std::vector<const ScaffoldRecord*> list;
  for (int32_t f = 0; f < int32_t(featureCount); ++f) {
    list.clear();
    while (k < records.size() && records[k].first == f) list.push_back(&records[k++]);
    // The most frequent scaffold of a first feature seeds its colour; ties
    // go to the larger allele indexes, as plain integers.
    std::stable_sort(list.begin(), list.end(), [](const ScaffoldRecord* a, const ScaffoldRecord* b) {
      if (a->count != b->count) return a->count > b->count;
      return std::lexicographical_compare(b->alleles.begin(), b->alleles.end(), a->alleles.begin(),
                                          a->alleles.end());
    });
    // Each record joins the compatible colour with the highest score, and the earlier colour wins
    // a tie because the comparison is strict. With colours {0, 1, -1} at 10 and {0, -1, -1} at 6,
    // record {-1, 1, 2} of count 3 fits both and joins the first, which becomes {0, 1, 2} with
    // score 13. Joining narrows the colour, so the order of records affects the outcome.
    for (const ScaffoldRecord* r : list) {
      FeatureColor* best = nullptr;
      double bestScore = -1;
      for (FeatureColor& c : colors) {
        if (c.score > bestScore && compatible(c.alleles, *r)) {
          best = &c;
          bestScore = c.score;
        }
      }
      if (!best) {
        // The new colour keeps the record's -1 entries, which later records may fill in.
        colors.push_back({r->alleles, double(r->count)});
        continue;
      }
      for (int32_t i = r->first; i < r->last; ++i) {
        const int32_t a = r->alleles[size_t(i)];
        if (a == -1) continue;
        int32_t& c = best->alleles[size_t(i)];
        // compatible has already compared the same span, so this only fires if the two loops stop
        // agreeing on what a clash is.
        if (c != -1 && c != a) throw std::runtime_error("coloring result is not compatiable");
        c = a;
      }
      best->score += r->count;
    }
  }
}

// With counts given, its numbers replace the alleles' own, and it must hold one entry per allele.
// An empty allele sequence is a deletion and is printed as "-".
void printFeatureLine(FILE* out, const char* title, const char* contig, const Feature& f,
                      const std::vector<int32_t>* counts) {
  std::fprintf(out, "%s at %s:%u(%c,%d) ", title, contig, f.pos, f.refBase, f.depth);
  for (size_t j = 0; j < f.alleles.size(); ++j) {
    const int32_t n = counts ? (*counts)[j] : f.alleles[j].count;
    if (f.alleles[j].seq.empty()) std::fprintf(out, "-(%d) ", n);
    else std::fprintf(out, "%s(%d) ", f.alleles[j].seq.c_str(), n);
  }
  std::fputc('\n', out);
}

// The walk's CIGAR run for one allele.
void addAlleleCigar(Cigar& cigar, const std::string& allele) {
  if (allele.empty()) {
    cigar.add(1, kCigarD);
  } else {
    if (allele.size() > 1) cigar.add(int32_t(allele.size() - 1), kCigarI);
    cigar.add(1, kCigarM);
  }
}

}  // namespace

// Leaves the colours with the highest score first, which assemble relies on when it cuts the list.
// The sort runs upwards and is then reversed, so among equal scores the key that keyLess puts last
// comes first.
void FeatureGraphAssembler::colorScaffolds(const ScaffoldMap& scaffolds, size_t featureCount,
                                           std::vector<FeatureColor>& colors) {
  colorRecords(makeRecords(scaffolds), featureCount, colors);
  const ScaffoldKeyLess keyLess;
  std::sort(colors.begin(), colors.end(), [&](const FeatureColor& a, const FeatureColor& b) {
    if (a.score != b.score) return a.score < b.score;
    return keyLess(a.alleles, b.alleles);
  });
  std::reverse(colors.begin(), colors.end());
}

void FeatureGraphAssembler::fillDefaultAlleles(const std::vector<Feature>& features,
                                               std::vector<FeatureColor>& colors) {
  // A colour silent at a feature takes the feature's last kept allele.
  std::vector<int32_t> defaults(features.size(), 0);
  // The search runs down from the last allele and stops before index 0, which remains the default
  // when no other allele has a count. Counts {9, 4, 0} give 1, and {9, 0, 0} give 0.
  for (size_t f = 0; f < features.size(); ++f)
    for (int32_t j = int32_t(features[f].alleles.size()) - 1; j >= 1; --j)
      if (features[f].alleles[size_t(j)].count > 0) {
        defaults[f] = j;
        break;
      }
  for (FeatureColor& c : colors)
    for (size_t f = 0; f < c.alleles.size() && f < defaults.size(); ++f)
      if (c.alleles[f] == -1) c.alleles[f] = defaults[f];
}

void FeatureGraphAssembler::printFeatures(FILE* out, const char* title, const char* contig,
                                          const std::vector<Feature>& features) {
  for (const Feature& f : features) printFeatureLine(out, title, contig, f, nullptr);
}

// Writes index:position_allele+ for each known entry. Key {-1, 1, 0} with positions 100, 105 and
// 110, a deletion at 105 and A at 110 gives "1:105_-+2:110_A+". Key entries other than -1 must be
// valid allele indexes of their feature.
std::string FeatureGraphAssembler::scaffoldToString(const std::vector<int32_t>& key,
                                                    const std::vector<Feature>& features) {
  std::string s;
  char buf[64];
  for (size_t i = 0; i < key.size() && i < features.size(); ++i) {
    if (key[i] == -1) continue;
    std::snprintf(buf, sizeof buf, "%d:%d_", int(i), int(features[i].pos));
    s += buf;
    const std::string& a = features[i].alleles[size_t(key[i])].seq;
    s += a.empty() ? "-" : a;
    s += '+';
  }
  return s;
}

// Merges features and singles by position, so both lists must be sorted, and copies the reference
// between them. For window 100 to 106 over ACGTAC and allele GTT at 102, it writes AC, GTT and
// TAC, giving ACGTTTAC with runs 2M, 2I, 1M and 3M. refBases points at the base of position start.
// The caller owns the returned haplotype.
Haplotype* FeatureGraphAssembler::buildFeatureHaplotype(const std::vector<Feature>& features,
                                                        const std::vector<int32_t>& entries,
                                                        const std::vector<Feature>& singles, uint32_t start,
                                                        uint32_t stop, const char* refBases, bool alignCigar) {
  std::string seq;
  seq.reserve(stop - start + 16);
  Cigar walk;
  uint32_t b = start;
  // A haplotype counts as reference only if there are no singles and every allele chosen below is
  // the plain reference base. A silent feature does not clear the flag.
  bool isRef = singles.empty();
  // b is the next reference position not yet written. Calls must come with rising positions, or
  // the gap copy is skipped and b moves backwards. An allele replaces exactly one reference base,
  // so b ends at pos + 1 even for a deletion or an insertion.
  auto put = [&](uint32_t pos, const std::string& allele) {
    if (pos > b) {
      seq.append(refBases + (b - start), pos - b);
      walk.add(int32_t(pos - b), kCigarM);
    }
    seq += allele;
    addAlleleCigar(walk, allele);
    b = pos + 1;
  };
  size_t fi = 0, si = 0;
  while (fi < features.size() || si < singles.size()) {
    if (fi < features.size() && si < singles.size() && features[fi].pos == singles[si].pos)
      throw std::runtime_error("p_scaffold == p_singleFeature");
    // Singles are not subject to a choice: their allele 0 goes into each haplotype built from this
    // window.
    if (fi >= features.size() || (si < singles.size() && singles[si].pos < features[fi].pos)) {
      put(singles[si].pos, singles[si].alleles[0].seq);
      ++si;
      continue;
    }
    const Feature& f = features[fi];
    // Features beyond the end of entries count as silent. Nothing is written for a silent feature,
    // and its reference base is copied by the next put or by the tail below.
    const int32_t e = fi < entries.size() ? entries[fi] : -1;
    ++fi;
    if (e == -1) continue;
    const std::string& allele = f.alleles[size_t(e)].seq;
    if (allele.size() != 1 || allele[0] != f.refBase) isRef = false;
    put(f.pos, allele);
  }
  if (stop > b) {
    seq.append(refBases + (b - start), stop - b);
    walk.add(int32_t(stop - b), kCigarM);
  }

  auto h = std::make_unique<Haplotype>();
  h->bases = copyBases(seq.data(), seq.size());
  h->ownsBases = true;
  h->len = seq.size();
  h->isRef = isRef;
  h->cigar = walk;
  if (alignCigar && !seq.empty()) {
    // An alignment that needed the padding (a long insertion near a window
    // end) comes back in padded coordinates; the event lister and the
    // trimmer would read past the bases with it, so the walk's CIGAR, which
    // always fits, stands then.
    Cigar aligned;
    const int32_t refLen = int32_t(stop - start);
    if (computeHaplotypeCigar(refBases, refLen, h->bases, int32_t(seq.size()), aligned) &&
        aligned.getReadLength() == int64_t(seq.size()) && aligned.getReferenceLength() == refLen)
      h->cigar = aligned;
  }
  return h.release();
}

// The number of kept features picks the route. None gives one haplotype from the reference and the
// singles, one gives a haplotype per allele, and two or more need scaffolds to tell which alleles
// occur together.
void FeatureGraphAssembler::assemble(const Haplotype& ref, const std::vector<ReadClip>& clips,
                                     AssemblyResultSet& out) {
  const FeatureGraphParams& p = *params;
  const uint32_t start = uint32_t(ref.loc.start), stop = uint32_t(ref.loc.stop);
  const char* contig = ref.loc.contig;
  const bool listings = (debug & 4) != 0;
  AssemblyResultSet local;
  local.add(&ref);

  std::vector<Feature> table, features, singles;
  std::vector<SoftClipSlot> slots;
  std::vector<PlacedSoftClipSlot> placed;
  collectFeatures(start, stop, clips, ref.bases, table, slots, p.fg_min_base_qual, p.fg_extend_softclip,
                  p.fg_min_clip_length, p.fg_min_map_qual);
  // Must run before filterFeatures, because it adds clip alleles to the table that the filter
  // reads. When it is switched off, placed stays empty.
  if (p.fg_extend_softclip)
    extendSoftClips(start, stop, ref.bases, slots, table, placed, p.fg_extend_softclip_thresh);
  filterFeatures(table, features, singles, p);
  if (listings) {
    if (p.fg_extend_softclip) printPlacedSoftClips(stderr, contig, start, placed);
    printFeatures(stderr, "Features", contig, features);
    printFeatures(stderr, "Single Features", contig, singles);
  }

  // h is destroyed when the lambda returns, so this pointer must not be used after local.add.
  auto emit = [&](const std::vector<int32_t>& entries) {
    std::unique_ptr<Haplotype> h(
        buildFeatureHaplotype(features, entries, singles, start, stop, ref.bases, p.fg_align_cigar));
    h->loc = {0, int32_t(start), int32_t(stop), contig};
    if (listings) std::fprintf(stderr, "haplotype: %s \n", h->toString(true).c_str());
    local.add(h.get());
  };

  if (features.empty()) {
    emit({});
  } else if (features.size() == 1) {
    for (size_t j = 0; j < features[0].alleles.size(); ++j) emit({int32_t(j)});
  } else {
    ScaffoldMap scaffolds;
    buildScaffolds(start, stop, clips, p.fg_min_base_qual, features, placed, scaffolds, p.fg_min_scaffold_support,
                   p.fg_extend_softclip, p.fg_min_clip_length, p.fg_min_map_qual);
    if (listings)
      for (const auto& [key, count] : scaffolds)
        std::fprintf(stderr, "%s(%d)\n", scaffoldToString(key, features).c_str(), count);
    const std::vector<ScaffoldRecord> records = makeRecords(scaffolds);
    std::vector<FeatureColor> colors;
    colorScaffolds(scaffolds, features.size(), colors);
    // The list is ordered best first, so the cut drops the lowest scores. A negative limit turns
    // into a huge unsigned number, -1 into 4294967295, and so in practice does not cut.
    if (colors.size() > size_t(uint32_t(p.fg_max_haplotype))) colors.resize(size_t(uint32_t(p.fg_max_haplotype)));

    // Counts each scaffold once, under the first kept colour that accepts it; one that fits no
    // kept colour is left out. This has to happen before fillDefaultAlleles, since a filled-in
    // default would make colours reject scaffolds they accept now.
    if (debug != 0) {
      std::vector<std::vector<int32_t>> tally(features.size());
      for (size_t f = 0; f < features.size(); ++f) tally[f].assign(features[f].alleles.size(), 0);
      for (const ScaffoldRecord& r : records) {
        for (const FeatureColor& c : colors) {
          if (!compatible(c.alleles, r)) continue;
          for (int32_t i = r.first; i < r.last; ++i)
            if (r.alleles[size_t(i)] != -1) tally[size_t(i)][size_t(r.alleles[size_t(i)])] += r.count;
          break;
        }
      }
      std::fprintf(stderr, "Features covered by color:\n");
      for (size_t f = 0; f < features.size(); ++f) printFeatureLine(stderr, "Features", contig, features[f], &tally[f]);
    }

    // Without this step a -1 would reach buildFeatureHaplotype and come out as the reference base
    // instead of the feature's default allele.
    fillDefaultAlleles(features, colors);
    for (const FeatureColor& c : colors) emit(c.alleles);

    Logger& log = featureGraphLogger();
    if ((!colors.empty() || listings) && log.enabled(2))
      log.info("%lu features, %lu scaffolds, %lu colors", (unsigned long)features.size(),
               (unsigned long)scaffolds.size(), (unsigned long)colors.size());
  }

  if (listings) std::fprintf(stderr, "total haplotype: %d \n", local.getHaplotypeCount());
  // The pointers are taken from local and are used only while it is alive. The stable sort keeps
  // haplotypes that compare equal in the order they were added.
  std::vector<Haplotype*> sorted(local.haplotypes);
  std::stable_sort(sorted.begin(), sorted.end(), compareHaplotypes);
  for (const Haplotype* h : sorted) out.add(h);
  if (listings) {
    std::fprintf(stderr, "select %d haplotypes\n", out.getHaplotypeCount());
    for (int i = 0; i < out.getHaplotypeCount(); ++i)
      std::fprintf(stderr, "haplotype %d : %s \n", i, out.haplotypes[size_t(i)]->toString(true).c_str());
  }
}

// Adds the region to the overall total and then to exactly one of no feature, multiple alleles,
// conflict or pass, which is why each branch returns at once. Only multiple alleles and conflict
// add to failures. totals must have room for every kFeatureRegion index used here.
void FeatureGraphAssembler::checkFeatureRegion(const Haplotype& ref, const std::vector<ReadClip>& clips,
                                               FeatureRegionTotals* totals,
                                               std::vector<FeatureRegionFailure>& failures) {
  const FeatureGraphParams& p = *params;
  const uint32_t start = uint32_t(ref.loc.start), stop = uint32_t(ref.loc.stop);
  const char* contig = ref.loc.contig;
  std::vector<Feature> table, features, singles;
  std::vector<SoftClipSlot> slots;
  std::vector<PlacedSoftClipSlot> placed;
  collectFeatures(start, stop, clips, ref.bases, table, slots, p.fg_min_base_qual, p.fg_extend_softclip,
                  p.fg_min_clip_length, p.fg_min_map_qual);
  extendSoftClips(start, stop, ref.bases, slots, table, placed, p.fg_extend_softclip_thresh);
  filterFeatures(table, features, singles, p);
  int64_t depth = 0;
  // Depth is summed over the whole table, not just the features that survived the filter.
  for (const Feature& f : table) depth += f.depth;
  const int64_t len = int64_t(stop) - int64_t(start);
  if (debug > 0) {
    printFeatures(stderr, "Features", contig, features);
    printFeatures(stderr, "Single Features", contig, singles);
  }
  totals[kFeatureRegionAll].add(len, depth);
  if (features.empty()) {
    totals[kFeatureRegionNoFeature].add(len, depth);
    return;
  }
  for (const Feature& f : features) {
    if (f.alleles.size() <= 2) continue;
    totals[kFeatureRegionMultiAllele].add(len, depth);
    failures.push_back({contig, int32_t(start), int32_t(stop)});
    if (debug > 0) std::fprintf(stderr, "NOT PASS TEST : feature size > 2 at %s:%u\n", contig, f.pos);
    return;
  }
  if (features.size() >= 2) {
    ScaffoldMap scaffolds;
    buildScaffolds(start, stop, clips, p.fg_min_base_qual, features, placed, scaffolds, p.fg_min_scaffold_support,
                   p.fg_extend_softclip, p.fg_min_clip_length, p.fg_min_map_qual);
    for (auto a = scaffolds.begin(); a != scaffolds.end(); ++a) {
      for (auto b = std::next(a); b != scaffolds.end(); ++b) {
        // Two scaffolds conflict when they share an allele at one feature and differ at another,
        // counting only features known to both. {0, 1} against {0, 0} conflicts; {0, 0} against
        // {1, 1} does not, as they never agree, and neither does {0, -1} against {0, 1}.
        bool agree = false, differ = false;
        for (size_t i = 0; i < features.size(); ++i) {
          const int32_t x = a->first[i], y = b->first[i];
          if (x == -1 || y == -1) continue;
          (x == y ? agree : differ) = true;
        }
        if (!agree || !differ) continue;
        totals[kFeatureRegionConflict].add(len, depth);
        failures.push_back({contig, int32_t(start), int32_t(stop)});
        if (debug > 0)
          std::fprintf(stderr, "NOT PASS TEST : scaffolds conflict ( %s ) vs ( %s )\n",
                       scaffoldToString(a->first, features).c_str(), scaffoldToString(b->first, features).c_str());
        return;
      }
    }
  }
  totals[kFeatureRegionPass].add(len, depth);
  if (debug > 0) std::fprintf(stderr, "PASS TEST\n");
}
