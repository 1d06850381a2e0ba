#include "algo/TNsv/sv_detect.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "algo/TNsv/sv_breakend_pairs.h"
#include "algo/TNsv/sv_coverage.h"
#include "algo/TNsv/sv_pair_stage.h"
#include "algo/TNsv/sv_junctions.h"
#include "algo/TNsv/sv_printers.h"
#include "algo/TNsv/sv_realign.h"
#include "algo/TNsv/sv_sequences.h"
#include "output/cleanup_registry.h"
#include "base/error_format.h"
#include "output/output_file.h"
#include "base/profile.h"
#include "base/strfmt.h"
#include "readdata/ref/fasta.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_line.h"
#include "readdata/vcf/vcf_sorter.h"

int32_t SelectSvTypes(const TNsv::OncoSVAlgoParam& param) {
  if (!param.sv_type.empty()) return ParseSVTypeList(param.sv_type.c_str());
  return param.syn_mode ? (kSvTypeDel | kSvTypeInv | kSvTypeDup) : kSvTypeFus;
}

std::string SvTypeNames(int32_t types) {
  std::string s;
  static const std::pair<int32_t, const char*> kNames[] = {
      {kSvTypeDel, "DEL"}, {kSvTypeInv, "INV"}, {kSvTypeDup, "DUP"}, {kSvTypeFus, "FUS"}};
  for (const auto& [bit, text] : kNames)
    if (types & bit) s += std::string(text) + " ";
  return s;
}

int32_t AutoReadSupport(size_t n) {
  if (n > 1800000) return 12;
  if (n > 1500000) return 10;
  if (n > 1000000) return 7;
  if (n > 100000) return 5;
  return 3;
}

int32_t ClusterSupport(size_t n) { return n > 1000000 ? 5 : 2; }

float MapqThreshold(const TNsv::OncoSVAlgoParam& param) {
  if (param.min_maq_sv_given) return float(param.min_maq_sv);
  return param.syn_mode ? -1.0f : 6.0f;
}

bool KeepBreakpoint(const PointMu& p, bool synMode, float threshold) {
  if (synMode) return true;
  // rct 0 with a positive sum is an infinite mean and kept; 0/0 is not a
  // number and fails the comparison.
  const float mean = float(p.tmapq) / float(p.rct);
  return mean > threshold;
}

int32_t EffectiveReadSupport(const TNsv::OncoSVAlgoParam& param, int32_t automatic) {
  return param.sv_min_read_support >= -999 ? param.sv_min_read_support : automatic;
}

std::string SvHeader(bool synMode, const std::vector<Contig>& contigs, const std::string& tumor,
                     const std::string& normal) {
  std::string h =
      "##fileformat=VCFv4.1\n"
      "##INFO=<ID=CIPOS,Number=2,Type=Integer,Description=\"Confidence interval around POS for imprecise variants\">\n"
      "##INFO=<ID=CIEND,Number=2,Type=Integer,Description=\"Confidence interval around END for imprecise variants\">\n"
      "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End position of the variant described in this record\">\n"
      "##INFO=<ID=IMPRECISE,Number=0,Type=Flag,Description=\"Imprecise structural variation\">\n"
      "##INFO=<ID=SVTYPE,Number=1,Type=String,Description=\"Type of structural variant\">\n"
      "##INFO=<ID=SVLEN,Number=.,Type=Integer,Description=\"Difference in length between REF and ALT alleles\">\n"
      "##INFO=<ID=SOMATIC,Number=0,Type=Flag,Description=\"Somatic mutation in primary\">\n"
      "##INFO=<ID=VAF,Number=1,Type=Float,Description=\"Variant Allele Frequency\">\n"
      "##INFO=<ID=DPR,Number=1,Type=Float,Description=\"Avg Depth in Region (+/- 1bp)\">\n"
      "##INFO=<ID=MATEID,Number=1,Type=String,Description=\"Breakend mate\">\n"
      "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n";
  // Declared as well, so that the records' AD and q30 are defined and the
  // file's contigs are known to the readers.
  h += "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allelic depths for the ref and alt alleles\">\n";
  if (synMode)
    h += "##ALT=<ID=INV,Description=\"Inversion\">\n"
         "##ALT=<ID=DUP,Description=\"Duplication\">\n"
         "##ALT=<ID=DEL,Description=\"Deletion\">\n"
         "##ALT=<ID=INS,Description=\"Insertion\">\n";
  else
    h += "##ALT=<ID=BND,Description=\"Breakend\">\n"
         "##ALT=<ID=INS,Description=\"Insertion\">\n";
  h += "##FILTER=<ID=q30,Description=\"Quality below 30\">\n";
  for (const Contig& c : contigs) h += qv::format("##contig=<ID=%s,length=%u>\n", c.name, c.length);
  h += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t" + tumor;
  if (!normal.empty()) h += "\t" + normal;
  h += "\n";
  return h;
}

namespace {

uint32_t ParseU32(const char* p, int32_t n) {
  uint64_t v = 0;
  for (int32_t i = 0; i < n && p[i] >= '0' && p[i] <= '9'; ++i) v = v * 10 + uint64_t(p[i] - '0');
  return uint32_t(v);
}

bool KeyIs(const VCFFieldIterator& it, const char* key) {
  return size_t(it.keyLength) == std::strlen(key) && std::memcmp(it.key, key, size_t(it.keyLength)) == 0;
}

}  // namespace

size_t LoadBreakpoints(const std::string& path, const std::vector<Contig>& contigs, bool synMode,
                       float threshold, PointMap& points, thread_coop* pool) {
  VCFCache cache(path.c_str());
  cache.setThreads(pool);
  size_t count = 0;
  std::vector<VCFLine*> lines;
  for (const Contig& c : contigs) {
    cache.setContig(c.name);
    const uint64_t begin = uint64_t(std::max(c.begin, 0)), end = begin + c.length;
    for (uint64_t b = begin; b < end; b += 1000) {
      const uint32_t e = uint32_t(std::min<uint64_t>(b + 1000, end));
      cache.fetch(uint32_t(b), e);
      lines.clear();
      cache.getRecords(uint32_t(b), e, lines);
      for (VCFLine* l : lines) {
        if (l->pos < b) continue;  // read with the window before
        ++count;
        PointMu p;
        p.pos = l->pos + 1;
        p.end = l->end + 1;
        for (VCFFieldIterator it(*l, -1); it.index != -1; it.next()) {
          if (KeyIs(it, "type")) p.type = it.valueLength > 0 ? it.value[0] : 'R';
          else if (KeyIs(it, "ref")) p.ref.assign(it.value, size_t(it.valueLength));
          else if (KeyIs(it, "alt")) p.alt.assign(it.value, size_t(it.valueLength));
          else if (KeyIs(it, "rct")) p.rct = ParseU32(it.value, it.valueLength);
          else if (KeyIs(it, "tmapq")) p.tmapq = ParseU32(it.value, it.valueLength);
          else if (KeyIs(it, "rd")) p.rd = ParseU32(it.value, it.valueLength);
        }
        if (KeepBreakpoint(p, synMode, threshold)) points[l->text].push_back(std::move(p));
      }
    }
  }
  return count;
}

int32_t RecordReportedJunctions(std::vector<SplitSeq>& joined,
                                std::initializer_list<const PointMu*> used) {
  int32_t n = 0;
  for (const PointMu* p : used) {
    if (!p) continue;
    SplitSeq s;
    s.seq = JoinClipParts(p->ref, p->type, p->alt, s.split);
    joined.push_back(std::move(s));
    ++n;
  }
  return n;
}

namespace {

double MeanMapq(const PointMu* p) { return p ? double(p->tmapq) / double(p->rct) : 0; }

// The text across a breakpoint: anchor then clip for a right clip, clip then
// anchor for a left clip; the offset is where they meet. Empty for none.
void JunctionText(const PointMu* p, std::string& text, int32_t& offset) {
  text.clear();
  offset = 0;
  if (p) text = JoinClipParts(p->ref, p->type, p->alt, offset);
}

}  // namespace

bool TestRearrangement(std::vector<PointMu>& list, uint32_t i, uint32_t j, const char* contig,
                       FILE* out, const char* type, std::vector<SplitSeq>& joined,
                       GroupList& groups, const PointMap& points, int32_t& counter,
                       bool firstSingle, bool secondSingle, std::vector<SVCandidate>& single,
                       std::vector<SVCandidate>& paired, int32_t minSize, int32_t maxSize,
                       int32_t maxOffset, FAHandle* fa, SvCoverage* cov) {
  (void)points;
  if (firstSingle && secondSingle && list[i].type != list[j].type) return false;
  auto sides = [&](uint32_t k, bool isSingle, PointMu*& l, PointMu*& r) {
    PointMu* a = &list[k];
    PointMu* b = isSingle ? nullptr : &list[k + 1];
    if (a->type == 'L') l = a, r = b;
    else r = a, l = b;
  };
  PointMu *L1 = nullptr, *R1 = nullptr, *L2 = nullptr, *R2 = nullptr;
  sides(i, firstSingle, L1, R1);
  sides(j, secondSingle, L2, R2);
  const int64_t gap1 = firstSingle ? -1 : int64_t(R1->pos) - int64_t(L1->pos);
  const int64_t gap2 = secondSingle ? -1 : int64_t(R2->pos) - int64_t(L2->pos);
  if (gap1 < -maxOffset || gap1 > maxOffset || gap2 < -maxOffset || gap2 > maxOffset) return false;
  auto small = [](int64_t g) { return g >= 0 && g <= 10; };

  SplitSeq text1, text2;
  if (small(gap1) && small(gap2)) {
    const int64_t a1 = int64_t(R1->ref.size()) - gap1, a2 = int64_t(R2->ref.size()) - gap2;
    if (a1 < 0 || a2 < 0) return false;
    auto prefixAgrees = [](const std::string& rcClip, const std::string& anchor, int64_t from) {
      if (from > int64_t(anchor.size())) return false;
      const size_t n = std::min(rcClip.size(), anchor.size() - size_t(from));
      return std::memcmp(rcClip.data(), anchor.data() + from, n) == 0;
    };
    int32_t s1, s2, len;
    if (!prefixAgrees(ReverseComplement(L1->alt), L2->ref, gap2)) return false;
    if (OverlapDiffers(R2->ref, ReverseComplement(R1->alt), a2 - int64_t(R1->alt.size()), s1, s2, len)) return false;
    if (!prefixAgrees(ReverseComplement(L2->alt), L1->ref, gap1)) return false;
    if (OverlapDiffers(R1->ref, ReverseComplement(R2->alt), a1 - int64_t(R2->alt.size()), s1, s2, len)) return false;
    text1.seq = R1->ref.substr(0, size_t(a1)) + ReverseComplement(std::string_view(R2->ref).substr(0, size_t(a2)));
    text1.split = int32_t(a1);
    text2.seq = ReverseComplement(std::string_view(L1->ref).substr(size_t(gap1))) + L2->ref.substr(size_t(gap2));
    text2.split = int32_t(int64_t(L1->ref.size()) - gap1);
  } else if (small(gap1) || small(gap2) || firstSingle || secondSingle) {
    std::string r1, l1, r2, l2;
    int32_t or1, ol1, or2, ol2;
    JunctionText(R1, r1, or1);
    JunctionText(L1, l1, ol1);
    JunctionText(R2, r2, or2);
    JunctionText(L2, l2, ol2);
    // The right-clip texts of both pairs join into the first text, the
    // left-clip texts into the second; the pair with the small gap leads.
    bool ok;
    if (small(gap1))
      ok = JoinSequencePairs(r1, r2, l1, l2, or1, ol1, or2, ol2, text1.seq, text2.seq, text1.split,
                             text2.split, true);
    else
      ok = JoinSequencePairs(r2, r1, l2, l1, or2, ol2, or1, ol1, text1.seq, text2.seq, text1.split,
                             text2.split, false);
    if (!ok) return false;
  } else {
    return false;
  }
  joined.push_back(text1);
  joined.push_back(text2);

  const PointMu* startP = L1 ? L1 : R1;
  const PointMu* endP = L2 ? L2 : R2;
  const int64_t start = startP->pos, end = int64_t(endP->end) - 1;
  const bool weak1 = MeanMapq(L1) < 5 && MeanMapq(R1) < 5;
  const bool weak2 = MeanMapq(L2) < 5 && MeanMapq(R2) < 5;
  for (PointMu* p : {L1, R1, L2, R2})
    if (p) Consume(*p, groups);
  const int32_t reported = RecordReportedJunctions(joined, {L1, R1, L2, R2});
  char refBase = 'N';
  if (L1 && !L1->ref.empty()) refBase = L1->ref[0];
  else if (R1 && !R1->ref.empty()) refBase = ComplementBase(R1->ref.back());

  // Tumor over normal coverage around both ends, with two coverage files.
  std::vector<float> covStart, covEnd;
  if (cov) {
    covStart = cov->around(uint32_t(start), contig);
    covEnd = cov->around(uint32_t(end), contig);
  }
  if (weak1 || weak2) {
    SVCandidate c;
    c.hits1 = covStart;
    c.hits2 = covEnd;
    c.contig = contig;
    c.seq = weak1 ? text1.seq : text2.seq;
    c.seq2 = weak1 ? text2.seq : text1.seq;
    c.pos1 = int32_t(start);
    c.pos2 = int32_t(end);
    c.shift = text1.split;
    c.spare = text2.split;
    c.support = reported;
    c.orientation = weak1 && weak2 ? 0 : (weak2 ? 1 : -1);
    c.meanMapq1 = std::min(MeanMapq(L1), MeanMapq(R1));
    c.meanMapq2 = std::min(MeanMapq(L2), MeanMapq(R2));
    c.bestScore = HitRatio(covStart);
    c.pairBound = HitRatio(covEnd);
    c.firstBase = refBase;
    (weak1 && weak2 ? paired : single).push_back(std::move(c));
    return true;
  }
  const int64_t length = std::abs(end - start + 1);
  if (length >= minSize && length <= maxSize)
    PrintSymbolicSV(out, type, contig, uint32_t(start), uint32_t(end), counter, refBase, fa);
  return true;
}

void GroupDuplicateJunctionsPlain(PointMap& points, GroupList& groups, bool debug) {
  std::vector<std::pair<const std::string*, std::vector<PointMu>*>> order;
  for (auto& [name, list] : points) order.push_back({&name, &list});
  for (size_t c = 0; c < order.size(); ++c) {
    if (debug) fprintf(stderr, "\rDedup %s........", order[c].first->c_str());
    std::vector<PointMu>& li = *order[c].second;
    for (size_t i = 0; i < li.size(); ++i) {
      GroupEntry mine{*order[c].first, int32_t(i)};
      for (size_t d = c; d < order.size(); ++d) {
        std::vector<PointMu>& lj = *order[d].second;
        for (size_t j = d == c ? i + 1 : 0; j < lj.size(); ++j)
          li[i].mergeWith(lj[j], groups, mine, GroupEntry{*order[d].first, int32_t(j)});
      }
    }
  }
}

namespace {

// Candidate pairs of the duplicate-junction grouping. Two junction texts are
// grouped only when they agree over an overlap that holds the whole part of
// one text before its junction plus two bases after it; so that text's
// "split seed" (the K bases ending two after its junction, on the strand
// compared) occurs in the other text whenever the split is at least K - 2
// bases and the other text at least K long. Seeds are 16 bases where the
// split allows, else 12 (short seeds meet more chance partners); merging
// only lengthens texts around unchanged split seeds, so the pairs of a
// merged point are found again from its new text. Points without seeds meet
// everyone.
constexpr size_t kSeedLong = 16, kSeedShort = 12;

uint64_t SeedHash(std::string_view s) { return std::hash<std::string_view>()(s); }

struct GroupingIndex {
  std::unordered_map<uint64_t, std::vector<uint32_t>> seeds[2];  // long, short seed -> points
  std::vector<uint32_t> always;                                    // points meeting everyone

  // The seed of one strand's text and which table holds it; false: none.
  static bool seedOf(const std::string& seq, int32_t split, std::string_view& seed, int& table) {
    for (table = 0; table < 2; ++table) {
      const size_t k = table == 0 ? kSeedLong : kSeedShort;
      if (split >= int32_t(k) - 2 && seq.size() >= k && size_t(split) + 2 <= seq.size()) {
        seed = std::string_view(seq).substr(size_t(split) + 2 - k, k);
        return true;
      }
    }
    return false;
  }
  // Adds the seeds of point `id`; false when it has none (then it meets everyone).
  bool add(const PointMu& p, uint32_t id) {
    SplitSeq f, r;
    p.splitSeq(f, r);
    std::string_view a, b;
    int ta, tb;
    if (!seedOf(f.seq, f.split, a, ta) || !seedOf(r.seq, r.split, b, tb)) return false;
    seeds[ta][SeedHash(a)].push_back(id);
    seeds[ta][SeedHash(ReverseComplement(a))].push_back(id);
    seeds[tb][SeedHash(b)].push_back(id);
    seeds[tb][SeedHash(ReverseComplement(b))].push_back(id);
    return true;
  }
  // Every point whose split seed occurs in the text of `p`.
  template <class F>
  void forEachPartner(const PointMu& p, F&& f) const {
    SplitSeq fw, rv;
    p.splitSeq(fw, rv);
    const std::string_view t(fw.seq);
    for (int table = 0; table < 2; ++table) {
      if (seeds[table].empty()) continue;
      const size_t k = table == 0 ? kSeedLong : kSeedShort;
      for (size_t i = 0; i + k <= t.size(); ++i) {
        auto it = seeds[table].find(SeedHash(t.substr(i, k)));
        if (it != seeds[table].end())
          for (uint32_t y : it->second) f(y);
      }
    }
  }
};

}  // namespace

void GroupDuplicateJunctions(PointMap& points, GroupList& groups, bool debug) {
  // Points in the order of the plain loops: contig name order, then index.
  std::vector<std::pair<const std::string*, std::vector<PointMu>*>> contigs;
  std::vector<std::pair<uint32_t, uint32_t>> where;  // id -> (contig, index)
  for (auto& [name, list] : points) {
    for (size_t i = 0; i < list.size(); ++i) where.push_back({uint32_t(contigs.size()), uint32_t(i)});
    contigs.push_back({&name, &list});
  }
  const uint32_t n = uint32_t(where.size());
  auto at = [&](uint32_t id) -> PointMu& { return (*contigs[where[id].first].second)[where[id].second]; };
  auto entry = [&](uint32_t id) { return GroupEntry{*contigs[where[id].first].first, int32_t(where[id].second)}; };
  GroupingIndex index;
  std::vector<char> meetsAll(n, 0);
  for (uint32_t id = 0; id < n; ++id)
    if (!index.add(at(id), id)) {
      meetsAll[id] = 1;
      index.always.push_back(id);
    }
  // Each point's later partners, found from both texts of every pair.
  std::vector<std::vector<uint32_t>> rows(n);
  auto link = [&](uint32_t x, uint32_t y) {
    if (x == y) return;
    rows[std::min(x, y)].push_back(std::max(x, y));
  };
  for (uint32_t id = 0; id < n; ++id) index.forEachPartner(at(id), [&](uint32_t y) { link(id, y); });
  uint32_t lastContig = UINT32_MAX;
  for (uint32_t i = 0; i < n; ++i) {
    if (debug && where[i].first != lastContig) {
      lastContig = where[i].first;
      fprintf(stderr, "\rDedup %s........", contigs[lastContig].first->c_str());
    }
    // The row: every later point when i meets everyone, else its partners
    // and the points that meet everyone; tested in the plain loops' order.
    std::vector<uint32_t> row;
    if (meetsAll[i]) {
      for (uint32_t j = i + 1; j < n; ++j) row.push_back(j);
    } else {
      row = std::move(rows[i]);
      for (uint32_t j : index.always)
        if (j > i) row.push_back(j);
      std::sort(row.begin(), row.end());
      row.erase(std::unique(row.begin(), row.end()), row.end());
    }
    const GroupEntry mine = entry(i);
    for (size_t k = 0; k < row.size(); ++k) {
      const uint32_t j = row[k];
      if (!at(i).mergeWith(at(j), groups, mine, entry(j))) continue;
      // Both texts grew: pairs they now share join the rows not yet passed.
      std::vector<uint32_t> extra;
      for (uint32_t z : {i, j})
        index.forEachPartner(at(z), [&](uint32_t y) {
          const uint32_t lo = std::min(z, y), hi = std::max(z, y);
          if (lo == hi) return;
          if (lo == i) {
            if (hi > j) extra.push_back(hi);
          } else if (lo > i) {
            rows[lo].push_back(hi);
          }
        });
      if (!extra.empty() && !meetsAll[i]) {
        std::vector<uint32_t> rest(row.begin() + long(k) + 1, row.end());
        rest.insert(rest.end(), extra.begin(), extra.end());
        std::sort(rest.begin(), rest.end());
        rest.erase(std::unique(rest.begin(), rest.end()), rest.end());
        row.resize(k + 1);
        row.insert(row.end(), rest.begin(), rest.end());
      }
    }
  }
}

void ScanInversionsPlain(PointMap& points, GroupList& groups, FILE* out, std::vector<SplitSeq>& joined,
                         int32_t& counter, std::vector<SVCandidate>& is, std::vector<SVCandidate>& id,
                         const TNsv::OncoSVAlgoParam& P, FAHandle* fa, SvCoverage* cov) {
  for (auto& [name, list] : points) {
    const size_t n = list.size();
    const char* contig = name.c_str();
    auto test = [&](size_t a, size_t b, bool s1, bool s2, int32_t limit) {
      return TestRearrangement(list, uint32_t(a), uint32_t(b), contig, out, kSvInv, joined, groups, points,
                               counter, s1, s2, is, id, P.MinSVSize, P.MaxSVSize, limit, fa, cov);
    };
    if (n > 3)
      for (size_t i = 0; i + 3 < n; ++i)
        if (NextIsOppositeWithin(list, i, groups, uint32_t(P.gaptolinit)))
          for (size_t j = i + 2; j + 1 < n; ++j)
            if (NextIsOppositeWithin(list, j, groups, uint32_t(P.gaptolinit)) &&
                test(i, j, false, false, P.gaptolinit))
              break;
    if (n > 2) {
      for (size_t k = 0; k + 2 < n; ++k) {
        if (!IsActive(list[k], groups)) continue;
        for (size_t j = k + 1; j + 1 < n; ++j)
          if (NextIsOpposite(list, j, groups) && test(k, j, true, false, 10)) break;
      }
      for (size_t i = 0; i + 2 < n; ++i)
        if (NextIsOpposite(list, i, groups))
          for (size_t j = i + 2; j < n; ++j)
            if (test(i, j, false, true, 10)) break;
    }
  }
}

namespace {

// Candidate pairs of the inversion scan's single-pair and pair-single loops.
// There a single clip and the clip of the same side of an adjacent pair can
// only be used when one text, Y, placed at an offset c in [p - |Y| + 1,
// p - 1] on A, the reverse complement of the other text X (p = |X| minus X's
// split), agrees with A over their overlap. With c >= 0 the overlap starts
// at Y[0] and A[c], c < p; with c < 0 at A[0] and Y[-c], -c >= 1; either way
// it is at least min(|Y|, |X| - p + 1, p + 1, |X|) bases long. When that is
// at least K, Y's first K bases occur in A at a start below p, or A's first K
// bases occur in Y at a start of 1 or more. Texts too short for that, or with
// other bytes than bases, meet everyone. Texts never change during the scan.
constexpr size_t kInvKey = 12;

uint64_t InvKey(std::string_view s, size_t at) { return std::hash<std::string_view>()(s.substr(at, kInvKey)); }

struct InvText {
  std::string fwd, rc;  // the junction text and, when keyed, its reverse complement
  int32_t p = 0;
  bool asA = false, asB = false;  // keys exist for that role
  char side = 0;

  void set(const PointMu& m) {
    side = m.type;
    int32_t split = 0;
    JunctionText(&m, fwd, split);
    const int64_t len = int64_t(fwd.size());
    p = int32_t(len - split);
    const bool bases = std::all_of(fwd.begin(), fwd.end(),
                                   [](char b) { return b == 'A' || b == 'C' || b == 'G' || b == 'T' || b == 'N'; });
    const int64_t k = int64_t(kInvKey);
    asB = bases && len >= k;
    asA = bases && len >= k && p + 1 >= k && len - p + 1 >= k;
    if (asA) rc = ReverseComplement(fwd);
  }
  // The keys of the role: "first" is A1/B1 (the A side's starts below p, the
  // B side's first K bases), "second" A2/B2 (the A side's first K bases, the
  // B side's starts from 1).
  template <class F>
  void keysA(F&& f) const {
    const size_t last = std::min(size_t(p - 1), rc.size() - kInvKey);
    for (size_t s = 0; s <= last; ++s) f(0, InvKey(rc, s));
    f(1, InvKey(rc, 0));
  }
  template <class F>
  void keysB(F&& f) const {
    f(0, InvKey(fwd, 0));
    for (size_t t = 1; t + kInvKey <= fwd.size(); ++t) f(1, InvKey(fwd, t));
  }
};

void SortUnique(std::vector<uint32_t>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

void ScanInversions(PointMap& points, GroupList& groups, FILE* out, std::vector<SplitSeq>& joined,
                    int32_t& counter, std::vector<SVCandidate>& is, std::vector<SVCandidate>& id,
                    const TNsv::OncoSVAlgoParam& P, FAHandle* fa, SvCoverage* cov) {
  for (auto& [name, list] : points) {
    const size_t n = list.size();
    const char* contig = name.c_str();
    auto test = [&](size_t a, size_t b, bool s1, bool s2, int32_t limit) {
      return TestRearrangement(list, uint32_t(a), uint32_t(b), contig, out, kSvInv, joined, groups, points,
                               counter, s1, s2, is, id, P.MinSVSize, P.MaxSVSize, limit, fa, cov);
    };
    // The indexes whose next breakpoint could make an adjacent pair (near
    // enough, of the other side); availability is checked when a loop gets
    // there. The loops visit only these, in their order.
    std::vector<uint32_t> nearGap, near10;
    for (size_t i = 0; i + 1 < n; ++i) {
      const uint32_t d = list[i + 1].pos - list[i].pos;
      if (list[i].type == list[i + 1].type) continue;
      if (d <= uint32_t(P.gaptolinit)) nearGap.push_back(uint32_t(i));
      if (d <= 10) near10.push_back(uint32_t(i));
    }
    // Two pairs combine only when at least one has a gap (right clip minus
    // left clip position) from 0 to 10: a pair without one visits only those.
    auto smallGap = [&](uint32_t q) {
      const PointMu& r = list[q].type == 'R' ? list[q] : list[q + 1];
      const PointMu& l = list[q].type == 'R' ? list[q + 1] : list[q];
      const int64_t g = int64_t(r.pos) - int64_t(l.pos);
      return g >= 0 && g <= 10;
    };
    std::vector<uint32_t> nearGapSmall;
    for (uint32_t q : nearGap)
      if (smallGap(q)) nearGapSmall.push_back(q);
    if (n > 3)
      for (size_t i = 0; i + 3 < n; ++i)
        if (NextIsOppositeWithin(list, i, groups, uint32_t(P.gaptolinit))) {
          const std::vector<uint32_t>& partners = smallGap(uint32_t(i)) ? nearGap : nearGapSmall;
          for (auto it = std::lower_bound(partners.begin(), partners.end(), uint32_t(i + 2));
               it != partners.end() && *it + 1 < n; ++it)
            if (NextIsOppositeWithin(list, *it, groups, uint32_t(P.gaptolinit)) &&
                test(i, *it, false, false, P.gaptolinit))
              break;
        }
    if (n <= 2 || near10.empty()) continue;

    // Keys of the near pairs' texts, per side (0 left, 1 right) and role.
    std::vector<InvText> text(n);
    for (size_t i = 0; i < n; ++i) text[i].set(list[i]);
    auto sideOf = [](char t) { return t == 'L' ? 0 : 1; };
    auto clipOf = [&](uint32_t q, int side) { return sideOf(list[q].type) == side ? q : q + 1; };
    std::unordered_map<uint64_t, std::vector<uint32_t>> pairKeys[2][2][2];  // [side][role A/B][key kind]
    std::vector<uint32_t> pairNoKeys[2][2];                                 // [side][role]
    for (uint32_t q : near10)
      for (int side = 0; side < 2; ++side) {
        const InvText& x = text[clipOf(q, side)];
        auto add = [&](int role) {
          return [&, role](int kind, uint64_t h) {
            std::vector<uint32_t>& v = pairKeys[side][role][kind][h];
            if (v.empty() || v.back() != q) v.push_back(q);
          };
        };
        if (x.asA) x.keysA(add(0));
        else pairNoKeys[side][0].push_back(q);
        if (x.asB) x.keysB(add(1));
        else pairNoKeys[side][1].push_back(q);
      }
    // (pair, single) combinations that can agree: the pair's text in role A
    // and the single's in role B, or the other way round.
    std::vector<std::pair<uint32_t, uint32_t>> pairAsA, pairAsB;
    std::vector<uint32_t> singleNoKeys[2];  // [role of the single]
    for (uint32_t s = 0; s < n; ++s) {
      const InvText& y = text[s];
      const int side = sideOf(y.side);
      auto look = [&](int role, std::vector<std::pair<uint32_t, uint32_t>>& to) {
        return [&, role](int kind, uint64_t h) {
          auto it = pairKeys[side][role][kind].find(h);
          if (it != pairKeys[side][role][kind].end())
            for (uint32_t q : it->second) to.push_back({q, s});
        };
      };
      if (y.asB) y.keysB(look(0, pairAsA));
      else singleNoKeys[1].push_back(s);
      if (y.asA) y.keysA(look(1, pairAsB));
      else singleNoKeys[0].push_back(s);
    }

    // Single-pair loop: single k as B against the pairs after it as A.
    std::sort(pairAsA.begin(), pairAsA.end(),
              [](const auto& a, const auto& b) { return a.second != b.second ? a.second < b.second : a.first < b.first; });
    std::vector<uint32_t> row;
    size_t at = 0;
    for (size_t k = 0; k + 2 < n; ++k) {
      row.clear();
      for (; at < pairAsA.size() && pairAsA[at].second < k; ++at) {}
      for (; at < pairAsA.size() && pairAsA[at].second == k; ++at) row.push_back(pairAsA[at].first);
      if (!IsActive(list[k], groups)) continue;
      const std::vector<uint32_t>* cands = &near10;
      if (text[k].asB) {
        const std::vector<uint32_t>& all = pairNoKeys[sideOf(list[k].type)][0];
        row.insert(row.end(), all.begin(), all.end());
        SortUnique(row);
        cands = &row;
      }
      for (auto it = std::upper_bound(cands->begin(), cands->end(), uint32_t(k)); it != cands->end() && *it + 1 < n;
           ++it)
        if (NextIsOpposite(list, *it, groups) && test(k, *it, true, false, 10)) break;
    }

    // Pair-single loop: with the pair's gap (right clip minus left clip
    // position) from 0 to 10 the pair's text is A, else B.
    std::sort(pairAsA.begin(), pairAsA.end());
    std::sort(pairAsB.begin(), pairAsB.end());
    size_t atA = 0, atB = 0;
    for (uint32_t i : near10) {
      if (i + 2 >= n || !NextIsOpposite(list, i, groups)) continue;
      const bool pairIsA = list[i].type == 'L' || list[i].pos == list[i + 1].pos;
      auto& combos = pairIsA ? pairAsA : pairAsB;
      size_t& pos = pairIsA ? atA : atB;
      row.clear();
      for (; pos < combos.size() && combos[pos].first < i; ++pos) {}
      for (size_t c = pos; c < combos.size() && combos[c].first == i; ++c) row.push_back(combos[c].second);
      const int role = pairIsA ? 0 : 1;
      bool everyone = false;
      for (int side = 0; side < 2; ++side) everyone |= !(pairIsA ? text[clipOf(i, side)].asA : text[clipOf(i, side)].asB);
      if (everyone) {
        for (size_t j = i + 2; j < n; ++j)
          if (test(i, j, false, true, 10)) break;
        continue;
      }
      const std::vector<uint32_t>& all = singleNoKeys[1 - role];
      row.insert(row.end(), all.begin(), all.end());
      SortUnique(row);
      for (auto it = std::lower_bound(row.begin(), row.end(), uint32_t(i + 2)); it != row.end(); ++it)
        if (test(i, *it, false, true, 10)) break;
    }
  }
}

void ScanDeletionsDuplicationsPlain(PointMap& points, GroupList& groups, FILE* out,
                               std::vector<SplitSeq>& joined, int32_t& counter,
                               std::vector<SVCandidate>& ds, std::vector<SVCandidate>& dd,
                               const TNsv::OncoSVAlgoParam& P, FAHandle* fa) {
  for (auto& [name, list] : points) {
    const size_t n = list.size();
    if (n < 2) continue;
    const char* contig = name.c_str();
    auto test = [&](size_t k, size_t m) {
      return MatchFacingClips(list[k], list[m], contig, "=", out, joined, groups, points, counter, ds, dd,
                              uint32_t(P.MinSVSize), uint32_t(P.MaxSVSize), fa);
    };
    for (size_t k = 0; k + 1 < n; ++k) {
      if (!IsActive(list[k], groups)) continue;
      for (size_t m = k + 1; m < n; ++m)
        if (test(k, m)) break;
    }
    for (size_t k = 1; k < n; ++k) {
      if (!IsActive(list[k], groups)) continue;
      for (size_t m = k; m-- > 0;)
        if (test(k, m)) break;
    }
  }
}

void ScanDeletionsDuplications(PointMap& points, GroupList& groups, FILE* out,
                               std::vector<SplitSeq>& joined, int32_t& counter,
                               std::vector<SVCandidate>& ds, std::vector<SVCandidate>& dd,
                               const TNsv::OncoSVAlgoParam& P, FAHandle* fa) {
  // A right clip r and a left clip l face each other when, with l's junction
  // 0 to 10 bases before r's, r's clipped bases agree with l's anchor from
  // that shift on. So when both are long enough, r's first kFaceK clipped
  // bases equal kFaceK anchor bases of l at one of the 11 shifts: an index of
  // those yields every pair that can match; the pairs are tested in the
  // plain loops' order. Clips too short for a key meet everyone.
  constexpr size_t kFaceK = 12;
  for (auto& [name, list] : points) {
    const size_t n = list.size();
    if (n < 2) continue;
    const char* contig = name.c_str();
    std::unordered_map<std::string_view, std::vector<uint32_t>> keys;
    std::vector<uint32_t> shortLeft;
    for (size_t m = 0; m < n; ++m) {
      const PointMu& l = list[m];
      if (l.type != 'L') continue;
      if (l.ref.size() < 10 + kFaceK) {
        shortLeft.push_back(uint32_t(m));
        continue;
      }
      for (size_t i = 0; i <= 10; ++i) {
        std::vector<uint32_t>& v = keys[std::string_view(l.ref).substr(i, kFaceK)];
        if (v.empty() || v.back() != m) v.push_back(uint32_t(m));
      }
    }
    auto test = [&](size_t k, size_t m) {
      return MatchFacingClips(list[k], list[m], contig, "=", out, joined, groups, points, counter, ds, dd,
                              uint32_t(P.MinSVSize), uint32_t(P.MaxSVSize), fa);
    };
    // The partners that can match right clip k, ascending; null: everyone.
    std::vector<uint32_t> cands;
    auto partners = [&](size_t k) -> const std::vector<uint32_t>* {
      const PointMu& r = list[k];
      if (r.alt.size() < kFaceK) return nullptr;
      cands = shortLeft;
      auto it = keys.find(std::string_view(r.alt).substr(0, kFaceK));
      if (it != keys.end()) cands.insert(cands.end(), it->second.begin(), it->second.end());
      std::sort(cands.begin(), cands.end());
      cands.erase(std::unique(cands.begin(), cands.end()), cands.end());
      return &cands;
    };
    for (size_t k = 0; k + 1 < n; ++k) {
      if (list[k].type != 'R' || !IsActive(list[k], groups)) continue;
      const std::vector<uint32_t>* c = partners(k);
      if (!c) {
        for (size_t m = k + 1; m < n; ++m)
          if (test(k, m)) break;
        continue;
      }
      for (auto it = std::upper_bound(c->begin(), c->end(), uint32_t(k)); it != c->end(); ++it)
        if (test(k, *it)) break;
    }
    for (size_t k = 1; k < n; ++k) {
      if (list[k].type != 'R' || !IsActive(list[k], groups)) continue;
      const std::vector<uint32_t>* c = partners(k);
      if (!c) {
        for (size_t m = k; m-- > 0;)
          if (test(k, m)) break;
        continue;
      }
      for (auto it = std::lower_bound(c->begin(), c->end(), uint32_t(k)); it != c->begin();)
        if (test(k, *--it)) break;
    }
  }
}

namespace {

// The unsorted record file: registered for removal, its write errors
// surfacing at the close.
class UnsortedFile {
 public:
  // `output`: the file it is sorted into, which the messages of algorithm
  // `who` name.
  UnsortedFile(const std::string& who, const std::string& path, const std::string& output) : who_(who), path_(path) {
    outputs::note_part(path, output);
    file_ = outputs::open_stream(path, "w", &id_);
    if (!file_) {
      const int e = errno;
      throw std::runtime_error(qv::format(ERRFMT("%s: Failed to open file %s: %s\n"), who.c_str(),
                                          outputs::user_name(path).c_str(), strerror(e)));
    }
  }
  ~UnsortedFile() {
    if (file_) fclose(file_);
    cleanup::remove(path_);
  }
  FILE* get() { return file_; }
  void close() {
    const bool bad = ferror(file_) != 0;
    const int rc = fclose(file_);
    const int e = errno;
    file_ = nullptr;
    if (bad || rc != 0)
      throw std::runtime_error(qv::format(ERRFMT("%s: Failed to close file %s: %s\n"), who_.c_str(),
                                          outputs::user_name(path_).c_str(), strerror(bad && rc == 0 ? EIO : e)));
  }

 private:
  std::string who_;
  std::string path_;
  FILE* file_ = nullptr;
  int64_t id_ = 0;
};

}  // namespace

int RunSvDetection(const std::string& name, thread_coop* pool, const std::string& clipPath,
                   const std::string& pairPath, const std::string& outPath,
                   const TNsv::OncoSVAlgoParam& P, const std::vector<std::string>& samples,
                   const char* mapCmd, const char* refPath, const std::string& mapBase,
                   const std::vector<std::string>& pileupPrefixes,
                   const std::vector<Contig>& refContigs, int debug, FAHandle* fa, ReadCache* reads,
                   int tumorSample, const TNsv::OncoSVAlgoParam& taskParam,
                   const std::string& tempDir) {
  const std::string& normal = samples.size() > 0 ? samples[0] : std::string();
  const std::string& tumor = samples.size() > 1 ? samples[1] : std::string();
  // 1. Parameters.
  if (debug) {
    fprintf(stderr, "Input params: \n\tsyn_mode=%d\n\tpairend_mode=%d\n\tsv_type=%s\n\tmin_mapQ=%d\n",
            P.syn_mode, P.pairend_mode, P.sv_type.c_str(), P.min_maq_sv);
    fprintf(stderr, "\tNormal sample=%s\n\tTumor_sample=%s\n", normal.c_str(), tumor.c_str());
    fprintf(stderr,
            "\tgaptolinit=%d\n\tMinSVSize=%d\n\tMaxSVSize=%d\n\tMinMutLen=%d\n\tMinReadSupport=%d\n"
            "\tInitMinMutLen=%d\n\tInitMinReadSupport=%d\n\tminMatchLen=%d\n\tMaxGap=%d\n\tMinGap=%d\n"
            "\tisize_margin=%d\n\tminReadPairSupport=%d\n\tmin_read_support=%d\n",
            P.gaptolinit, P.MinSVSize, P.MaxSVSize, P.MinMutLen, P.MinReadSupport, P.InitMinMutLen,
            P.InitMinReadSupport, P.minMatchLen, P.max_isize, P.min_isize, P.isize_margin, P.minReadPairSupport,
            P.sv_min_read_support);
  }
  // 3. Types.
  const int32_t types = SelectSvTypes(P);
  fprintf(stderr, "SV detections with %s\n", SvTypeNames(types).c_str());
  // 2. Coverage caches, one per prefix.
  std::unique_ptr<SvCoverage> coverage;
  if (!pileupPrefixes.empty()) coverage = std::make_unique<SvCoverage>(pileupPrefixes);
  // The aligner's base path is the caller's temporary file: gone at the end.
  struct BaseRemover {
    const std::string& path;
    ~BaseRemover() {
      if (!path.empty()) cleanup::remove(path);
    }
  } baseRemover{mapBase};
  // Evidence from another reference would load nothing for the differing
  // contigs: refuse it.
  for (const std::string* f : {&clipPath, &pairPath})
    if (!checkVcfContigs(fa, f->c_str(), true))
      throw std::runtime_error(name + ": contigs in vcf " + *f + " are not compatible with the reference");
  // 4. Threshold; 5. loading.
  const float threshold = MapqThreshold(P);
  // The evidence file's own contig list names its contigs from the reader,
  // which therefore stays open to the end.
  std::unique_ptr<VCFCache> probe;
  const std::vector<Contig>* contigs = &refContigs;
  if (debug) {
    probe = std::make_unique<VCFCache>(clipPath.c_str());
    contigs = &probe->getContigs();
  }
  PointMap points;
  const size_t lines = LoadBreakpoints(clipPath, *contigs, P.syn_mode != 0, threshold, points, pool);
  if (debug) fprintf(stderr, "Read %zu records\n", lines);
  // 6. The pair evidence is opened (and so checked) even though only the
  // read-pair stage reads it.
  VCFCache pairs(pairPath.c_str());
  // Each contig's copy reads the pair evidence from end to end.
  pairs.setThreads(pool);
  // 7. Automatic support.
  size_t over3 = 0, total = 0;
  for (const auto& [c, list] : points)
    for (const PointMu& p : list) {
      ++total;
      if (p.rct > 3) ++over3;
    }
  const int32_t autoSupport = AutoReadSupport(over3);
  if (debug) {
    size_t overM = 0;
    for (const auto& [c, list] : points)
      for (const PointMu& p : list)
        if (p.rct > uint32_t(autoSupport)) ++overM;
    fprintf(stderr, "With default min_read_support (3), there are %zu breaking points\n", over3);
    fprintf(stderr, "With min_read_support %d, there are %zu breaking points\n", autoSupport, overM);
    fprintf(stderr, "With MapQ threshold %g, there are %zu breaking points\n", double(threshold), total);
    fprintf(stderr, "\rLoad %zu.          ", total);
  }
  // 8. Duplicate junctions.
  GroupList groups;
  if (P.syn_mode) GroupDuplicateJunctions(points, groups, debug != 0);
  // 9. Output.
  if (debug) fprintf(stderr, "\rDetecting");
  hasNormalColumn = !normal.empty();
  const std::string unsortedPath = outPath + ".unsorted";
  UnsortedFile out(name, unsortedPath, outPath);
  const std::string header = SvHeader(P.syn_mode != 0, refContigs, tumor, normal);
  fputs(header.c_str(), out.get());
  std::vector<SplitSeq> joined;
  std::vector<SVCandidate> is, id, ds, dd;
  int32_t counter = 0;
  // 10, 11. Scans.
  if (types & kSvTypeInv) ScanInversions(points, groups, out.get(), joined, counter, is, id, P, fa, coverage.get());
  if (types & (kSvTypeDel | kSvTypeDup))
    ScanDeletionsDuplications(points, groups, out.get(), joined, counter, ds, dd, P, fa);
  // 12. Score table, support in force, empty range groups.
  const QualScore qs;
  const int32_t support = EffectiveReadSupport(P, autoSupport);
  if (debug) fprintf(stderr, "\rmin_read_support = %d\n", support);
  const SvContigIndex cindex = BuildContigIndexMap(*contigs, points);
  RangeGroups ranges = NewRangeGroups();
  uint32_t widest = 0;
  SideCounters counters;
  int32_t insertions = 0;
  JunctionPtrMap breakends;
  InsertionMap insertionPairs;
  struct Release {
    JunctionPtrMap& m;
    ~Release() { ClearJunctionMap(m); }
  } release{breakends};
  SvWriteContext w;
  w.out = out.get();
  w.groups = &groups;
  w.counters = &counters;
  w.qs = &qs;
  w.fa = fa;
  w.names = &cindex.names;
  w.insertions = &insertions;
  // 13. Breakend pairs.
  if (types & kSvTypeFus) {
    static ProfileCounter* trav = get_profile_counter("BRNTrav");
    static ProfileCounter* resol = get_profile_counter("BRNResol1");
    PrepareSeeds(points, support, P.minMatchLen);
    {
      ProfileTimer t(trav);
      FindBreakendPairs(pool, points, groups, support, P.minMatchLen, P.MinSVSize, cindex, breakends, debug != 0);
    }
    ProfileTimer t(resol);
    ranges = GenerateIntervalsFromConnectedBNDs(breakends, P.pairend_mode, 100, true, w, widest);
  }
  // 14. Final parameters.
  if (debug) {
    fprintf(stderr,
            "Final params: \n\tsyn_mode=%d\n\tpairend_mode=%d\n\tmin_mapQ=%g\n\tgaptolinit=%d\n\tMinSVSize=%d\n"
            "\tMaxSVSize=%d\n\tMinMutLen=%d\n\tMinReadSupport=%d\n\tInitMinMutLen=%d\n\tInitMinReadSupport=%d\n"
            "\tminMatchLen=%d\n\tMaxGap=%d\n\tMinGap=%d\n\tisize_margin=%d\n\tminReadPairSupport=%d\n"
            "\tmin_read_support=%d\n\r",
            P.syn_mode, P.pairend_mode, double(threshold), P.gaptolinit, P.MinSVSize, P.MaxSVSize, P.MinMutLen,
            P.MinReadSupport, P.InitMinMutLen, P.InitMinReadSupport, P.minMatchLen, P.max_isize, P.min_isize,
            P.isize_margin, P.minReadPairSupport, support);
  }
  // 15. Insertions.
  if (!P.syn_mode) {
    static ProfileCounter* trav = get_profile_counter("INSTrav");
    ProfileTimer t(trav);
    FindInsertionCandidates(points, groups, cindex, support, insertionPairs);
    GenerateIntervalsFromConnectedBNDs(insertionPairs, P.pairend_mode, 100, true, ranges, w, widest);
  }
  // 16. Read pairs.
  if (P.pairend_mode && !P.syn_mode) {
    if (debug) fprintf(stderr, "Cluster pairs");
    static ProfileCounter* dc = get_profile_counter("DCResolve");
    ProfileTimer t(dc);
    ClusterStageArgs a;
    a.pool = pool;
    a.evidence = &pairs;
    a.reads = reads;
    a.fa = fa;
    a.index = &cindex;
    a.points = &points;
    a.minCount = ClusterSupport(over3);
    a.fus = (types & kSvTypeFus) != 0;
    a.widest = widest;
    a.ranges = &ranges;
    a.breakends = &breakends;
    a.insertions = &insertionPairs;
    a.param = &P;
    a.taskParam = &taskParam;
    a.tumorSample = tumorSample;
    a.debug = debug != 0;
    ClusterAndResolvePairs(a, w);
  }
  // 17. Realignment.
  if (mapCmd)
    RealignSplitReads(points, groups, joined, is, id, ds, dd, out.get(), counter, P, (types & kSvTypeFus) != 0,
                      mapCmd, refPath ? refPath : "", mapBase.empty() ? outPath + "_map_tmp" : mapBase, debug != 0,
                      fa, coverage.get());
  // 18. Sorting.
  out.close();
  // The header goes out as written above: its version line and line order
  // are part of the output's form.
  sortVcfFiles(name, refContigs, {unsortedPath}, outPath, tempDir, nullptr, pool, true);
  if (debug) fprintf(stderr, "\rIdentified %d SVs          \n", counter);
  return 0;
}
