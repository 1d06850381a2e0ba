// The joint genotyper's engine: per reference position, the record of every
// input over it, one merged REF and allele list, each sample's genotype
// likelihoods and FORMAT values re-expressed over the merged alleles, the
// inputs' raw INFO values combined, QUAL and the record.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/annotator/annotator.h"
#include "algo/vcall/joint_caller.h"
#include "base/profile.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_line.h"

namespace {

// C(ploidy + alts, ploidy), the genotype count of a ploidy over alts + 1
// alleles; saturates instead of overflowing.
int64_t genotypeCount(int32_t ploidy, int32_t alts) {
  // After step i, c is C(ploidy + i, i), so each division is exact. Ploidy 2 with 3 alternates
  // runs 3, 6, 10. The cap is tested at each step, before the next multiplication.
  int64_t c = 1;
  for (int32_t i = 1; i <= alts; ++i) {
    c = c * (ploidy + i) / i;
    if (c > (int64_t(1) << 40)) return int64_t(1) << 40;
  }
  return c;
}

// The length test comes first, so a dropped allele of length 0 is no star and its bases are not
// read.
bool isStar(const Allele& a) { return a.length == 1 && a.bases[0] == '*'; }
// Callers pass a limit of at most the length minus one to keep a leading base. For "AG" against
// "ACGG" with limit 1 the result is 1.
int32_t sharedTail(const Allele& a, const Allele& b, int32_t limit) {
  int32_t n = 0;
  while (n < limit && n < a.length && n < b.length && a.bases[a.length - 1 - n] == b.bases[b.length - 1 - n]) ++n;
  return n;
}

// One input's record at the current position. slot[j] is the merged index of
// alts[j]: > 0 an entry of the merged list (1-based), 0 the record's
// <NON_REF>, -1 an allele that can only stand for a spanning deletion.
// An allele of length 0 is dropped.
struct JointRecordEvent {
  // Alleles point into the line's text, or later into the engine's alleleBuffer_, and own nothing.
  // alts and slot run in parallel.
  const VCFLine* line = nullptr;
  Allele ref = {nullptr, 0, 0};
  std::vector<Allele> alts;
  std::vector<int32_t> slot;

  void parse(const VCFLine* l) {
    line = l;
    alts.clear();
    slot.clear();
    // Without a line the alternates are empty but ref keeps the value of an earlier position, so
    // line has to be tested before ref is used.
    if (!l) return;
    const char* r = l->column(VCFLine::kRef);
    ref = {r, int32_t(std::strlen(r)), 0};
    const char* alt = l->column(VCFLine::kAlt);
    if (std::strcmp(alt, ".") == 0 || !*alt) return;
    for (const char* p = alt;;) {
      const char* q = std::strchr(p, ',');
      const int32_t len = int32_t(q ? q - p : std::strlen(p));
      if (len >= 3 && p[0] == '<' && p[len - 1] == '>') alts.push_back({lookupSymbolicAllele(p, len), 1, 0});
      else alts.push_back({p, len, 0});
      // Slot 0 is only a placeholder until position() assigns the merged index.
      slot.push_back(0);
      if (!q) break;
      p = q + 1;
    }
  }
};

// A deletion kept in an output site: positions inside it may carry "*".
struct DeletionSpan {
  // begin is the kept base in front of the deletion, so the deleted positions are those strictly
  // between begin and end.
  uint32_t begin, end;
};

// Per merged sample, the FORMAT values of its record at this position.
struct GenotypeAttr {
  // ad holds one count for REF and each merged alternate, sac two per allele. Either stays empty
  // when the record lacks the key, which position() uses to fill in AD.
  std::vector<int32_t> ad;
  std::vector<int32_t> sac;
  int32_t dp = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  void clear() {
    ad.clear();
    sac.clear();
    dp = 0;
    fields.clear();
  }
};

// The length is compared as well as the text, so "DP" does not match a longer key that begins with
// it.
bool keyIs(const char* key, int32_t len, const char* name) {
  return int32_t(std::strlen(name)) == len && std::strncmp(key, name, size_t(len)) == 0;
}

// Comma-separated integers of [p, p + len); "." entries read as 0.
void parseInts(const char* p, int32_t len, std::vector<int32_t>& out) {
  out.clear();
  const char* e = p + len;
  // The test includes p == e, so an empty text gives a single 0 and a trailing comma gives a last
  // 0. "3,.,5" reads as 3, 0, 5.
  while (p <= e) {
    const char* c = static_cast<const char*>(std::memchr(p, ',', size_t(e - p)));
    if (!c) c = e;
    out.push_back(int32_t(std::strtol(p, nullptr, 10)));
    p = c + 1;
  }
}

// window() loads the records of a stretch and calls position() in ascending order. position()
// picks one record per input, builds the merged alleles and the slots, cuts them to the limit,
// maps the likelihoods, calls the site, and only then merges INFO and writes. The member vectors
// are scratch space reused from site to site; deletions_ is the state that one site passes on to
// later ones.
class JointEngine : public VariantCallAlgo::Engine {
 public:
  // Each engine builds its own readers from the algorithm's. ploidies_ is only a pointer into the
  // algorithm, which therefore has to outlive the engine.
  JointEngine(WalkerContext* ctx, VURUzidud* algo)
      : Engine(ctx, algo), owner_(algo), sampleMaps_(algo->sampleMaps), ploidies_(&algo->ploidies) {
    for (const auto& r : algo->readers) readers_.push_back(std::make_unique<VCFCache>(*r));
    const size_t n = readers_.size();
    lines_.resize(n);
    cursor_.resize(n);
    slots_.resize(n);
    events_.resize(n);
    alleleMaps_.resize(n);
    // These two are indexed by merged sample, the arrays above by input; sampleMaps_ links the two
    // numberings.
    gls_.resize(ploidies_->size());
    attrs_.resize(ploidies_->size());
  }

  void beginShard() override {
    Engine::beginShard();
    for (auto& r : readers_) r->setContig(context->shard.contig);
    // Spans of an earlier shard may lie on another contig, so they must not decide about "*" here.
    // A shard at position 0 has nothing in front of it to replay.
    deletions_.clear();
    lookback_ = context->shard.start > 0;
  }

  void process(uint32_t b, uint32_t e) override {
    regionBegin = e;
    // Done once per shard, at its first window; later windows find the spans that earlier ones
    // left in deletions_.
    if (lookback_) {
      lookback_ = false;
      replayBefore(b);
    }
    window(b, e, false);
  }

  // An input's site value (QD, MQ0, ...) carried through the INFO merge is
  // computed again by the annotators for the joint site: a key that holds one
  // value keeps the annotator's, written last.
  void writeRecord(VCFRecord& rec) override {
    rec.info.forEach([&](const std::string& key, VCFRecord::ValueList& values) {
      // A key with a single value needs no choice. With two values and Number=1 in the header,
      // such as 12.1 then 11.8, only the last, 11.8, stays; a key the header does not declare
      // keeps them all.
      if (values.size() < 2) return;
      auto it = singleValued_.find(key);
      if (it == singleValued_.end()) {
        int pos = 0;
        const VCFHeaderItem* item = header->findItem("INFO", key.c_str(), pos);
        bool one = false;
        if (item)
          for (const std::string& a : item->attributes) one = one || a == "Number=1";
        // The answer is cached per key for the engine's life, so the header's INFO items should
        // not change once records are being written.
        it = singleValued_.emplace(key, one).first;
      }
      if (it->second) values.erase(values.begin(), values.end() - 1);
    });
    Engine::writeRecord(rec);
  }

  Algo::Result* takeResult() override {
    deletions_.clear();
    return Engine::takeResult();
  }

 private:
  // The deletions kept before the shard start that reach into it decide
  // whether "*" is valid there. The positions from the earliest record that
  // can have produced such a deletion are decided again without writing, so
  // each shard sees what one run over the whole contig sees and writes only
  // its own positions: the output is the same for any shard layout.
  void replayBefore(uint32_t start) {
    // Moves back until no record reaches over the start. With start 1000, a record at 990 with a
    // 20-base REF moves it to 990, one at 985 with 10 bases to 985, and the search ends when
    // nothing earlier covers that position.
    uint32_t from = start;
    for (int round = 0; round < 1000; ++round) {
      uint32_t earliest = from;
      std::vector<VCFLine*> over;
      for (auto& r : readers_) {
        over.clear();
        r->fetch(from, from + 1);
        r->getRecords(from, from + 1, over);
        // The REF length is used rather than the record's end, so a long reference block with a
        // one-base REF does not pull the start back.
        for (const VCFLine* l : over)
          if (l->pos < from && l->pos + std::strlen(l->column(VCFLine::kRef)) > from) earliest = std::min(earliest, l->pos);
      }
      if (earliest == from) break;
      from = earliest;
    }
    // In replay the sites run through callSite, which fills deletions_, and stop before a record
    // is built.
    if (from < start) window(from, start, true);
  }

  // Positions are 0-based inside the engine; the message adds one to match the VCF text.
  [[noreturn]] void badInput(size_t input, const char* what, uint32_t pos) {
    throw std::runtime_error(owner_->name + ": wrong number of " + what + " values in " + owner_->vcfFiles[input] +
                             " at " + context->shard.contig + ":" + std::to_string(pos + 1));
  }

  void window(uint32_t b, uint32_t e, bool replay) {
    static ProfileCounter* pcRef = get_profile_counter("fetch_ref");
    static ProfileCounter* pcDb = get_profile_counter("fetch_db");
    static ProfileCounter* pcVc = get_profile_counter("fetch_vc");
    static ProfileCounter* pcCall = get_profile_counter("call");
    int32_t n = 0;
    {
      ProfileTimer t(pcRef);
      refBases_.resize(e > b ? e - b : 0);
      // The fetch may return fewer bases than asked for. The window then ends at b + n, so
      // position() does not index past the bases that were read.
      if (e > b) n = context->reference->fetch(context->shard.contig, b, e, refBases_.data());
    }
    if (n < 1) return;
    refBegin_ = b;
    const uint32_t end = b + uint32_t(n);
    // A replay writes nothing, so it has no use for the dbSNP lines.
    if (dbsnp && !replay) {
      ProfileTimer t(pcDb);
      dbsnpLines.clear();
      dbsnp->fetch(b, end);
      dbsnp->getRecords(b, end, dbsnpLines);
    }
    std::vector<uint32_t> starts;
    {
      ProfileTimer t(pcVc);
      // The lines of a window include records that began before b, so starts takes only those
      // inside [b, end). Otherwise a position could be handled in two windows.
      for (size_t i = 0; i < readers_.size(); ++i) {
        readers_[i]->fetch(b, end);
        lines_[i].clear();
        readers_[i]->getRecords(b, end, lines_[i]);
        cursor_[i] = 0;
        if (emitMode == VariantCallAlgo::kEmitVariant)
          for (const VCFLine* l : lines_[i])
            if (l->pos >= b && l->pos < end && startsVariant(*l)) starts.push_back(l->pos);
      }
    }
    ProfileTimer t(pcCall);
    if (emitMode == VariantCallAlgo::kEmitVariant) {
      // Only a record that starts with an allele of bases can give a
      // variant site, or a deletion that makes "*" valid further on: where
      // only blocks or "*" start, the merged alleles are at most "*" and
      // nothing is written.
      std::sort(starts.begin(), starts.end());
      // Several inputs may start at the same position; without this the site would be processed
      // and written more than once.
      starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
      // Positions must ascend, because the cursors in fillSlots only move forward.
      for (uint32_t p : starts) position(p, replay);
    } else {
      for (uint32_t p = b; p < end; ++p) position(p, replay);
    }
  }

  // True when the ALT column holds an allele other than <NON_REF>, "*" and
  // "<*:DEL>".
  static bool startsVariant(const VCFLine& l) {
    // Other symbolic alleles, such as "<DEL>", pass this test although position() drops them
    // later. That costs a visit to the position but writes nothing on their account.
    for (const char* p = l.column(VCFLine::kAlt);;) {
      const char* q = std::strchr(p, ',');
      const size_t len = q ? size_t(q - p) : std::strlen(p);
      const bool symbolic = len >= 3 && p[0] == '<' && p[len - 1] == '>';
      const bool star = len == 1 && p[0] == '*';
      const bool none = len == 1 && p[0] == '.';
      if (len > 0 && !none && !star && !(symbolic && (std::strncmp(p, "<NON_REF>", len) == 0 ||
                                                       std::strncmp(p, "<*:DEL>", len) == 0)))
        return true;
      if (!q) return false;
      p = q + 1;
    }
  }

  // The record of each input that describes p: the first one starting at p,
  // else the first one covering it. Returns {covering, starting} counts.
  std::pair<int, int> fillSlots(uint32_t p) {
    // The cursor passes records that end at or before p and stops at the first that does not.
    // Later ones may already have ended too, hence the second end test in the loop. With a block
    // over 100 to 200 and a record starting at 150, position 150 gets the record and 151 the block
    // again, if the record has ended by then.
    int covered = 0, starting = 0;
    for (size_t i = 0; i < lines_.size(); ++i) {
      const std::vector<VCFLine*>& ls = lines_[i];
      size_t& c = cursor_[i];
      while (c < ls.size() && ls[c]->end <= p) ++c;
      const VCFLine* found = nullptr;
      for (size_t k = c; k < ls.size(); ++k) {
        const VCFLine* l = ls[k];
        if (l->pos > p) break;
        if (l->end <= p) continue;
        if (l->pos == p) {
          found = l;
          break;
        }
        if (!found) found = l;
      }
      slots_[i] = found;
      if (found) {
        ++covered;
        if (found->pos == p) ++starting;
      }
    }
    return {covered, starting};
  }

  void position(uint32_t p, bool replay) {
    const auto [covered, starting] = fillSlots(p);
    // In variant mode a site needs at least one record that starts on it; blocks and deletions
    // that merely cover it give no variant.
    if (covered == 0 || (starting == 0 && emitMode == VariantCallAlgo::kEmitVariant)) return;
    const size_t nIn = readers_.size();
    for (size_t i = 0; i < nIn; ++i) events_[i].parse(slots_[i]);
    // The merged REF: the longest REF of the records starting at p.
    Allele ref = {refBases_.data() + (p - refBegin_), 1, 0};
    // L stays 0 while no record starts at p; the merged REF is then the single reference base set
    // above. Records that start earlier are left out because their REF is anchored at another
    // position.
    int32_t L = 0;
    for (size_t i = 0; i < nIn; ++i)
      if (slots_[i] && slots_[i]->pos == p && events_[i].ref.length > L) {
        L = events_[i].ref.length;
        ref = events_[i].ref;
      }
    if (L == 0) L = 1;
    int spanning = 0;
    // First pass: settles which alleles survive and counts the bytes the extended ones will need.
    // The second pass can then fill alleleBuffer_ without a resize, which would break the pointers
    // held in merged_.
    size_t extraBases = 0;
    for (size_t i = 0; i < nIn; ++i) {
      JointRecordEvent& ev = events_[i];
      const bool here = ev.line && ev.line->pos == p;
      const int32_t R = ev.ref.length;
      for (Allele& a : ev.alts) {
        if (isNonRefAllele(a)) continue;
        if (isSymbolicAllele(a) && uint8_t(a.bases[0]) == kSymbolicSpanDel) a = SPAN_DEL_ALLELE;
        // Of a record that began earlier, only "*" or an alternate shorter than its REF says
        // something about p, namely that the base may be deleted. Its other alleles belong to a
        // different position and are dropped.
        if (!here) {
          if (isStar(a) || (a.length < R && !isSymbolicAllele(a))) ++spanning;
          else a.length = 0;
        } else if (isStar(a)) {
          ++spanning;
        } else if (isSymbolicAllele(a)) {
          a.length = 0;  // no bases to state against the merged REF
        } else if (R < L) {
          extraBases += size_t(a.length + L - R);
        }
      }
    }
    merged_.clear();
    alleleBuffer_.resize(extraBases);
    size_t used = 0;
    bool snp = false;
    for (size_t i = 0; i < nIn; ++i) {
      JointRecordEvent& ev = events_[i];
      const bool here = ev.line && ev.line->pos == p;
      const int32_t R = ev.ref.length;
      for (size_t j = 0; j < ev.alts.size(); ++j) {
        Allele& a = ev.alts[j];
        // A dropped allele keeps slot 0, the same value as <NON_REF>, so readers of slot must test
        // the length first.
        if (a.length == 0) continue;
        if (isNonRefAllele(a)) {
          ev.slot[j] = 0;
          continue;
        }
        if (!here || isStar(a)) {
          ev.slot[j] = -1;
          continue;
        }
        // Restates an allele over the longer merged REF by adding the REF bases it lacks. With
        // merged REF "ACG", a record A>T becomes "TCG". Comparing after this step lets equal
        // changes from different inputs share one entry.
        if (R < L) {
          char* out = alleleBuffer_.data() + used;
          std::memcpy(out, a.bases, size_t(a.length));
          std::memcpy(out + a.length, ref.bases + R, size_t(L - R));
          a = {out, a.length + L - R, 0};
          used += size_t(a.length);
        }
        size_t k = 0;
        while (k < merged_.size() && !sameAlleleBases(merged_[k], a)) ++k;
        if (k == merged_.size()) {
          merged_.push_back(a);
          if (a.length == L) snp = true;
        }
        ev.slot[j] = int32_t(k) + 1;
      }
    }
    // The star goes in last, and later code finds it by testing merged_[m - 1]. Anything that
    // reorders merged_ has to keep it there.
    if (spanning > 0) {
      merged_.push_back(SPAN_DEL_ALLELE);
      if (L == 1) snp = true;
    }
    // In the other emit modes a site without alternates gets <NON_REF> as its one alternate, so
    // the same likelihood code serves reference sites.
    const bool refOnly = merged_.empty();
    if (refOnly) {
      if (emitMode == VariantCallAlgo::kEmitVariant) return;
      merged_.push_back(NON_REF_ALLELE);
    }
    const int32_t K = owner_->maxAltAlleles;
    if (K > 0 && int32_t(merged_.size()) > K) limitAlleles(p, size_t(K));
    const int32_t m = int32_t(merged_.size());

    // Empty likelihoods mean that a sample has no data at this site, so values of the previous
    // site must be cleared.
    for (size_t s = 0; s < gls_.size(); ++s) {
      gls_[s].ploidy = (*ploidies_)[s];
      gls_[s].likelihoods.clear();
      attrs_[s].clear();
    }
    for (size_t i = 0; i < nIn; ++i)
      if (events_[i].line) mergeGenotypes(i, p);
    // mergeGenotypes sets the ploidy to 0 until it meets a GT; samples left that way get the
    // ploidy from the header step back.
    for (size_t s = 0; s < gls_.size(); ++s)
      if (gls_[s].ploidy == 0) gls_[s].ploidy = (*ploidies_)[s];

    double qual = NAN;
    // Runs before the replay test because it records the deletions that later "*" alleles depend
    // on.
    const int called = callSite(p, ref, snp, qual);
    if (called == 0 || replay) return;
    // Trailing bases every allele shares with the merged REF; "*" keeps all.
    int32_t trim = ref.length - 1;
    bool real = false;
    // Dropped alleles no longer hold back trimming. If only "TCG" remains against REF "ACG", two
    // bases are shared and the site becomes A to T. A star has length 1, so its limit is 0 and
    // nothing is trimmed.
    for (const Allele& a : merged_) {
      if (a.length == 0 || isSymbolicAllele(a)) continue;
      trim = sharedTail(a, ref, std::min(trim, a.length - 1));
      if (!isStar(a)) real = true;
    }
    // A "*" alone describes a deletion that starts at another site, so it does not justify a
    // variant record here.
    if (called > 0 && !real) return;

    record.clear();
    const std::vector<std::string>& names = header->samples;
    int64_t mqDepth = 0;
    for (size_t i = 0; i < nIn; ++i) {
      if (!events_[i].line) continue;
      int32_t depth = 0;
      for (int s : sampleMaps_[i]) {
        if (s < 0 || gls_[size_t(s)].likelihoods.empty()) continue;
        GenotypeAttr& at = attrs_[size_t(s)];
        const char* name = names[size_t(s)].c_str();
        // A sample without AD, as in a block, gives its whole depth to REF: depth 30 with two
        // alternates becomes 30, 0, 0.
        if (at.ad.empty()) {
          at.ad.assign(size_t(m) + 1, 0);
          at.ad[0] = at.dp;
        }
        for (int32_t k = 0; k <= m; ++k) {
          // Dropped alternates are left out, so the counts line up with the alleles that get
          // written.
          if (k > 0 && merged_[size_t(k) - 1].length == 0) continue;
          record.addFormat(name, "AD", int(at.ad[size_t(k)]));
          if (!at.sac.empty()) {
            record.addFormat(name, "SAC", int(at.sac[2 * size_t(k)]));
            record.addFormat(name, "SAC", int(at.sac[2 * size_t(k) + 1]));
          }
        }
        record.addFormat(name, "DP", int(at.dp));
        for (const auto& [key, value] : at.fields) record.addFormat(name, key.c_str(), "%s", value.c_str());
        depth += at.dp;
      }
      mqDepth += mergeInfo(i, p, depth);
    }
    // The combiners live on between sites, so each is reset after output; otherwise this site's
    // values would run into the next.
    for (auto& [key, raw] : rawData_) {
      std::string k, v;
      if (raw->output(k, v)) record.addInfo(k.c_str(), "%s", v.c_str());
      raw->reset();
    }
    if (called > 0) {
      double dp = 0;
      // Uses the DP just combined from the inputs. A called site with no depth at all is
      // discarded, and the half-built record with it.
      for (const std::string& v : record.getInfo("DP")) dp += std::strtod(v.c_str(), nullptr);
      if (dp == 0) {
        record.clear();
        return;
      }
    } else if (refOnly) {
      // A reference-only site: samples whose every PL is 0 say nothing.
      bool any = false;
      for (GenotypeLikelihoods& g : gls_) {
        if (g.likelihoods.empty()) continue;
        double sum = 0;
        for (double x : g.likelihoods) sum += x;
        // Likelihoods are PL times -0.1, so one PL of 1 already brings the sum to -0.1. The bound
        // of -0.09 tells that apart from a row of zeros without an exact comparison.
        if (sum > -0.09) g.likelihoods.clear();
        else any = true;
      }
      if (!any) {
        if (emitMode != VariantCallAlgo::kEmitAll) {
          record.clear();
          return;
        }
        // With all modes on, the site is still written, but no sample supports a QUAL value.
        qual = NAN;
      }
    }
    ref.length -= trim;
    for (Allele& a : merged_)
      if (a.length > 0 && !isSymbolicAllele(a)) a.length -= trim;
    outputVariant(p, ref, merged_, gls_, nullptr, qual, nullptr, nullptr, mqDepth);
  }

  // Keeps the K merged alleles with the best summed evidence (lowest score),
  // the earlier ones on ties, and renumbers the events' alleles.
  void limitAlleles(uint32_t p, size_t K) {
    const size_t m = merged_.size();
    std::vector<int64_t> score(m + 1, 0);
    // A score sums PL differences to hom-ref and is at most 0; lower means stronger support.
    for (size_t i = 0; i < events_.size(); ++i)
      if (events_[i].line) sumLikelihoods(i, p, score);
    std::vector<int64_t> sorted(score.begin() + 1, score.end());
    std::nth_element(sorted.begin(), sorted.begin() + long(K - 1), sorted.end());
    const int64_t t = sorted[K - 1];
    // q becomes the number of places left for alleles that tie at the threshold. With K = 2 and
    // scores -50, -30, -30, t is -30 and q is 1, so the first and second alleles stay.
    int64_t q = int64_t(K);
    for (size_t k = 1; k <= m; ++k)
      if (score[k] < t) --q;
    std::vector<int32_t> renumber(m + 1, -1);
    std::vector<Allele> kept;
    for (size_t k = 1; k <= m; ++k) {
      bool keep = score[k] < t;
      if (!keep && score[k] == t && q > 0) {
        keep = true;
        --q;
      }
      if (keep) {
        // Kept alleles stay in their old order, so a surviving star is still last. renumber is
        // 1-based like slot, with -1 for a dropped allele.
        kept.push_back(merged_[k - 1]);
        renumber[k] = int32_t(kept.size());
      }
    }
    const bool starDropped = isStar(merged_[m - 1]) && renumber[m] < 0;
    for (JointRecordEvent& ev : events_) {
      for (size_t j = 0; j < ev.alts.size(); ++j) {
        if (ev.alts[j].length == 0) continue;
        if (ev.slot[j] > 0) {
          ev.slot[j] = renumber[size_t(ev.slot[j])];
          if (ev.slot[j] < 0) ev.alts[j].length = 0;
        } else if (ev.slot[j] < 0 && starDropped) {
          // Once the star is gone, alleles that could only stand for it have no merged counterpart
          // and are dropped too.
          ev.alts[j].length = 0;
        }
      }
    }
    merged_.swap(kept);
  }

  // FORMAT column of sample column j: the indexes of GT and PL keys.
  struct Keys {
    // A key that the record lacks stays at -1, which no index inside the field loops equals,
    // because those loops end at -1.
    int gt = -1, pl = -1, ad = -1, dp = -1, minDp = -1, sac = -1, gq = -1;
  };
  static Keys findKeys(const VCFLine& l) {
    Keys k;
    for (VCFFieldIterator it(l, 0); it.index != -1; it.next()) {
      if (keyIs(it.key, it.keyLength, "GT")) k.gt = it.index;
      else if (keyIs(it.key, it.keyLength, "PL")) k.pl = it.index;
      else if (keyIs(it.key, it.keyLength, "AD")) k.ad = it.index;
      else if (keyIs(it.key, it.keyLength, "DP")) k.dp = it.index;
      else if (keyIs(it.key, it.keyLength, "MIN_DP")) k.minDp = it.index;
      else if (keyIs(it.key, it.keyLength, "SAC")) k.sac = it.index;
      else if (keyIs(it.key, it.keyLength, "GQ")) k.gq = it.index;
    }
    return k;
  }

  // The record allele standing for the merged "*": among several spanning
  // alleles, the one whose homozygous genotype has the smallest PL.
  int32_t chooseSpanning(const JointRecordEvent& ev, const std::vector<int32_t>& pl, int32_t P) {
    int32_t best = 0;
    int32_t bestPL = 0;
    for (size_t j = 0; j < ev.alts.size(); ++j) {
      if (ev.slot[j] != -1 || ev.alts[j].length == 0) continue;
      // The homozygous genotype of an allele is the last one formed from it and the alleles before
      // it. For a diploid and allele 2 that is 6 - 1 = 5 in the order 00, 01, 11, 02, 12, 22.
      const int64_t hom = genotypeCount(P, int32_t(j) + 1) - 1;
      const int32_t v = hom < int64_t(pl.size()) ? pl[size_t(hom)] : INT32_MAX;
      if (best == 0 || v < bestPL) {
        best = int32_t(j) + 1;
        bestPL = v;
      }
    }
    // The result is 1-based, so 0 can mean that the record has no spanning allele; on equal PLs
    // the earlier allele wins.
    return best;
  }

  // Adds one input's evidence to the allele scores: per sample, how much
  // more likely than hom-ref its best genotype holding a merged allele is.
  void sumLikelihoods(size_t i, uint32_t p, std::vector<int64_t>& score) {
    const JointRecordEvent& ev = events_[i];
    const VCFLine& l = *ev.line;
    const int32_t a = int32_t(ev.alts.size());
    const size_t m = merged_.size();
    std::vector<char> present(m + 1, 0);
    int32_t nonRef = 0;
    bool hasSpanning = false;
    for (size_t j = 0; j < ev.alts.size(); ++j) {
      if (ev.alts[j].length == 0) continue;
      if (ev.slot[j] > 0) present[size_t(ev.slot[j])] = 1;
      if (ev.slot[j] == -1) hasSpanning = true;
      if (isNonRefAllele(ev.alts[j]) && nonRef == 0) nonRef = int32_t(j) + 1;
    }
    if (hasSpanning && isStar(merged_[m - 1])) present[m] = 1;
    // The record's <NON_REF> is credited to one merged allele only, the first that the record does
    // not have itself.
    size_t firstAbsent = 0;
    for (size_t k = 1; k <= m && !firstAbsent; ++k)
      if (!present[k]) firstAbsent = k;
    const Keys keys = findKeys(l);
    if (keys.gt < 0 || keys.pl < 0) return;
    std::vector<int32_t> pl;
    for (size_t j = 0; j < sampleMaps_[i].size(); ++j) {
      if (sampleMaps_[i][j] < 0) continue;
      int32_t P = 0;
      const char* plText = nullptr;
      int32_t plLen = 0;
      for (VCFFieldIterator it(l, int32_t(j)); it.index != -1; it.next()) {
        if (it.index == keys.gt && it.valueLength > 0) P = gtPloidy(it.value, it.valueLength);
        if (it.index == keys.pl) {
          plText = it.value;
          plLen = it.valueLength;
        }
      }
      if (!plText || plLen <= 0 || (plLen == 1 && plText[0] == '.') || P == 0) continue;
      parseInts(plText, plLen, pl);
      // The expected count covers all alleles of the record, the dropped ones included, since its
      // PL values were written over that full list.
      if (int64_t(pl.size()) != genotypeCount(P, a)) badInput(i, "PL", p);
      const int32_t span = hasSpanning ? chooseSpanning(ev, pl, P) : 0;
      // Per record allele, the merged allele it stands for (0: none).
      std::vector<size_t> standsFor(size_t(a) + 1, 0);
      for (size_t k = 0; k < ev.alts.size(); ++k) {
        if (ev.alts[k].length == 0) continue;
        if (ev.slot[k] > 0) standsFor[k + 1] = size_t(ev.slot[k]);
        else if (int32_t(k) + 1 == span) standsFor[k + 1] = m;
        else if (int32_t(k) + 1 == nonRef && firstAbsent) standsFor[k + 1] = firstAbsent;
      }
      // Starting from the hom-ref PL means that only a genotype strictly better than hom-ref
      // counts; otherwise bestIndex stays -1 and the sample adds nothing.
      int32_t bestIndex = -1, bestPL = pl[0];
      GenotypeIndex g(a, P);
      for (; g.index >= 0; g.next()) {
        bool counts = false, withNonRef = false;
        for (int32_t x = 1; x <= a; ++x) {
          if (g.counts[size_t(x)] == 0) continue;
          if (standsFor[size_t(x)]) counts = true;
          if (x == nonRef) withNonRef = true;
        }
        if (!counts || (withNonRef && !firstAbsent)) continue;
        if (pl[size_t(g.index)] < bestPL) {
          bestPL = pl[size_t(g.index)];
          bestIndex = g.index;
        }
      }
      if (bestIndex < 0) continue;
      // Walks the genotypes again to get back the allele counts of the best one, as the first walk
      // kept only its index.
      GenotypeIndex b(a, P);
      while (b.index != bestIndex) b.next();
      std::vector<char> added(m + 1, 0);
      for (int32_t x = 1; x <= a; ++x) {
        const size_t k = standsFor[size_t(x)];
        if (b.counts[size_t(x)] == 0 || k == 0 || added[k]) continue;
        if (x == nonRef && !firstAbsent) continue;
        added[k] = 1;
        // PL values 40, 0, 60 add 0 - 40 = -40 to the allele of genotype 0/1. The added flags
        // limit this to once per merged allele and sample, also for a homozygous genotype.
        score[k] += int64_t(bestPL) - pl[0];
      }
    }
  }

  // One input's record: its allele map, each of its samples' likelihoods over
  // the merged alleles, and their AD, SAC, depth and carried FORMAT values.
  void mergeGenotypes(size_t i, uint32_t p) {
    JointRecordEvent& ev = events_[i];
    const VCFLine& l = *ev.line;
    const int32_t a = int32_t(ev.alts.size());
    const size_t m = merged_.size();
    std::vector<int32_t>& A = alleleMaps_[i];
    int32_t nonRef = 0;
    for (size_t j = 0; j < ev.alts.size() && !nonRef; ++j)
      if (isNonRefAllele(ev.alts[j])) nonRef = int32_t(j) + 1;
    // A is the reverse of slot: for each merged allele, the record allele to read. Absent alleles
    // fall back to <NON_REF>, or to REF if there is none. A record with G,<NON_REF> against merged
    // T,G gives {0, 2, 1}.
    A.assign(m + 1, nonRef);
    A[0] = 0;
    int spanning = 0;
    for (size_t j = 0; j < ev.alts.size(); ++j) {
      if (ev.alts[j].length == 0) continue;
      if (ev.slot[j] > 0) A[size_t(ev.slot[j])] = int32_t(j) + 1;
      else if (ev.slot[j] == -1 && isStar(merged_[m - 1]) && spanning++ == 0) A[m] = int32_t(j) + 1;
    }
    const Keys keys = findKeys(l);
    std::vector<int32_t> values, counts(size_t(a) + 1);
    for (size_t j = 0; j < sampleMaps_[i].size(); ++j) {
      const int s = sampleMaps_[i][j];
      if (s < 0) continue;
      GenotypeLikelihoods& g = gls_[size_t(s)];
      GenotypeAttr& at = attrs_[size_t(s)];
      // PL can only be decoded once the ploidy is known, so GT has to stand before PL. VCF
      // requires GT to be the first key when it is present.
      g.ploidy = 0;
      for (VCFFieldIterator it(l, int32_t(j)); it.index != -1; it.next()) {
        const bool missing = it.valueLength <= 0 || (it.valueLength == 1 && it.value[0] == '.');
        if (it.index == keys.gt) {
          if (it.valueLength > 0) g.ploidy = gtPloidy(it.value, it.valueLength);
        } else if (it.index == keys.pl) {
          if (missing || g.ploidy == 0) continue;
          const int32_t P = g.ploidy;
          parseInts(it.value, it.valueLength, values);
          if (int64_t(values.size()) != genotypeCount(P, a)) badInput(i, "PL", p);
          if (spanning > 1) A[m] = chooseSpanning(ev, values, P);
          g.likelihoods.clear();
          if (P == 2) {
            for (size_t y = 0; y <= m; ++y)
              for (size_t x = 0; x <= y; ++x) {
                // The pair is sorted because A may turn the order round. With A = {0, 2, 1},
                // merged genotype 1/2 reads record alleles 2 and 1, so u = 1, v = 2 and the index
                // is 1 + 3 = 4.
                const int32_t u = std::min(A[x], A[y]), v = std::max(A[x], A[y]);
                g.likelihoods.push_back(-0.1 * values[size_t(u + v * (v + 1) / 2)]);
              }
          } else {
            GenotypeIndex mg(int(m), P), rg(a, P);
            for (; mg.index >= 0; mg.next()) {
              std::fill(counts.begin(), counts.end(), 0);
              // Counts are added, not assigned, since several merged alleles can map to one record
              // allele: triploid 1/1/2 with both on <NON_REF> becomes three copies of it.
              for (size_t k = 0; k <= m; ++k) counts[size_t(A[k])] += mg.counts[k];
              for (int32_t x = 0; x <= a; ++x) rg.set(x, counts[size_t(x)]);
              rg.recalc();
              g.likelihoods.push_back(-0.1 * values[size_t(rg.index)]);
            }
          }
        } else if (it.index == keys.dp) {
          at.dp = missing ? 0 : int32_t(std::strtol(it.value, nullptr, 10));
        }
      }
      // A second pass, because AD and SAC need the A[m] that the PL branch may have changed, and
      // MIN_DP has to override DP whatever their order in the column.
      for (VCFFieldIterator it(l, int32_t(j)); it.index != -1; it.next()) {
        const bool missing = it.valueLength <= 0 || (it.valueLength == 1 && it.value[0] == '.');
        if (it.index == keys.ad) {
          values.assign(size_t(a) + 1, 0);
          if (!missing) {
            parseInts(it.value, it.valueLength, values);
            if (int32_t(values.size()) != a + 1) badInput(i, "AD", p);
          }
          at.ad.resize(m + 1);
          // Merged alleles that all fall back to <NON_REF> each receive its one count, so the row
          // may sum to more than the record's own.
          for (size_t k = 0; k <= m; ++k) at.ad[k] = values[size_t(A[k])];
        } else if (it.index == keys.sac) {
          values.assign(2 * (size_t(a) + 1), 0);
          if (!missing) {
            parseInts(it.value, it.valueLength, values);
            if (int32_t(values.size()) != 2 * (a + 1)) badInput(i, "SAC", p);
          }
          at.sac.resize(2 * (m + 1));
          for (size_t k = 0; k <= m; ++k) {
            // Two values per allele move together: a merged allele with A[k] = 2 takes entries 4
            // and 5.
            at.sac[2 * k] = values[2 * size_t(A[k])];
            at.sac[2 * k + 1] = values[2 * size_t(A[k]) + 1];
          }
        } else if (it.index == keys.minDp) {
          // For a block the minimum depth replaces DP as the sample's depth; it is also carried on
          // as a field of its own.
          if (!missing) at.dp = int32_t(std::strtol(it.value, nullptr, 10));
          if (!missing) at.fields.emplace_back("MIN_DP", std::string(it.value, size_t(it.valueLength)));
        } else if (it.index != keys.gt && it.index != keys.pl && it.index != keys.dp && it.index != keys.gq) {
          if (!missing)
            at.fields.emplace_back(std::string(it.key, size_t(it.keyLength)),
                                   std::string(it.value, size_t(it.valueLength)));
        }
      }
    }
  }

  // The raw INFO values of one input record, combined per key across inputs.
  // Returns the record's depth when it adds to RAW_MQ, else 0: the mapping
  // quality is the root mean square over the reads RAW_MQ summed, and a
  // sample inside a reference block adds depth but no RAW_MQ.
  int64_t mergeInfo(size_t i, uint32_t p, int32_t depth) {
    static const char* const kSkipped[] = {"AC", "AF", "AN", "MLEAC", "MLEAF", "END", "DB", "ExcessHet"};
    const VCFLine& l = *events_[i].line;
    const bool here = l.pos == p;
    bool hadDP = false, hadRawMQ = false;
    int64_t dp = depth;
    for (VCFFieldIterator it(l, -1); it.index != -1; it.next()) {
      const bool isDP = keyIs(it.key, it.keyLength, "DP");
      if (isDP) hadDP = true;
      // A record that only covers p states its INFO values for another site, so its depth alone is
      // taken.
      if (!here && !isDP) continue;
      bool skip = false;
      for (const char* k : kSkipped) skip = skip || keyIs(it.key, it.keyLength, k);
      if (skip || it.valueLength <= 0) continue;
      if (isDP) dp = std::strtoll(std::string(it.value, size_t(it.valueLength)).c_str(), nullptr, 10);
      else if (keyIs(it.key, it.keyLength, "RAW_MQ")) hadRawMQ = true;
      // The allele map lets a combiner match per-allele values to the merged list, so
      // mergeGenotypes must have run for this input at this site.
      rawData(std::string(it.key, size_t(it.keyLength)))
          ->accumulate(alleleMaps_[i], it.value, size_t(it.valueLength));
    }
    // Without an INFO DP, the summed depth of the record's samples stands in, so that the combined
    // DP still counts this input.
    if (!hadDP) {
      const std::string d = std::to_string(depth);
      rawData("DP")->accumulate(alleleMaps_[i], d.data(), d.size());
    }
    return hadRawMQ ? dp : 0;
  }

  Annotator::RawData* rawData(const std::string& key) {
    auto it = rawData_.find(key);
    // One combiner per key is made on first use and then kept; the returned pointer stays owned by
    // rawData_.
    if (it != rawData_.end()) return it->second.get();
    AnnotatorBuilder* b = findInfoAnnotation(key.c_str());
    std::unique_ptr<Annotator::RawData> r(b ? b->createRawData(key.c_str()) : nullptr);
    if (!r) r.reset(newMedianRawData(key.c_str()));
    return rawData_.emplace(key, std::move(r)).first->second.get();
  }

  // QUAL and the alleles kept; "*" only inside a deletion kept earlier.
  // Returns the number of alternates kept, -1 for a non-variant site to
  // write, 0 for nothing.
  int callSite(uint32_t p, const Allele& ref, bool snp, double& qual) {
    int n = calcQual(merged_, gls_, qual, emitMode, snp, callConf, emitConf);
    // Leaves before the star check, so a site that is not called neither adds nor expires
    // deletions.
    if (n <= 0) return n;
    deletions_.erase(std::remove_if(deletions_.begin(), deletions_.end(),
                                    [p](const DeletionSpan& d) { return d.end <= p; }),
                     deletions_.end());
    bool inside = false;
    // Strict on both sides: the base at begin is kept in the deletion allele, and end is the first
    // position after it.
    for (const DeletionSpan& d : deletions_) inside = inside || (d.begin < p && p < d.end);
    for (Allele& a : merged_) {
      if (a.length == 0) continue;
      if (isStar(a)) {
        if (!inside) {
          // Outside a kept deletion the star has nothing to refer to, so it is dropped and no
          // longer counted.
          a.length = 0;
          --n;
        }
        continue;
      }
      if (isSymbolicAllele(a) || a.length >= ref.length) continue;
      // REF "ACGG" with allele "AG" shares one tail base, so the span is [p, p + 3) and p + 1 and
      // p + 2 count as deleted.
      const int32_t s = sharedTail(a, ref, a.length - 1);
      deletions_.push_back({p, p + uint32_t(ref.length - s)});
    }
    if (n > 0) return n;
    // Reached when the star was the only alternate and has just been dropped; the other modes
    // still write the position as a non-variant site.
    return emitMode == VariantCallAlgo::kEmitVariant ? 0 : -1;
  }

  VURUzidud* owner_;
  std::vector<std::vector<int>> sampleMaps_;
  std::vector<std::vector<int32_t>> alleleMaps_;
  std::vector<std::unique_ptr<VCFCache>> readers_;
  const std::vector<int32_t>* ploidies_;
  std::vector<char> refBases_;
  uint32_t refBegin_ = 0;
  std::vector<Allele> merged_;
  // Backs the extended alleles in merged_ and events_, so its content must stay put until the site
  // is written.
  std::vector<char> alleleBuffer_;
  std::vector<GenotypeLikelihoods> gls_;
  std::vector<GenotypeAttr> attrs_;
  std::vector<DeletionSpan> deletions_;
  std::vector<std::vector<VCFLine*>> lines_;
  std::vector<size_t> cursor_;
  std::vector<const VCFLine*> slots_;
  std::vector<JointRecordEvent> events_;
  std::map<std::string, std::unique_ptr<Annotator::RawData>> rawData_;
  std::map<std::string, bool> singleValued_;
  // Set by beginShard and cleared by the first process() call, which does the replay.
  bool lookback_ = false;
};

}  // namespace

VariantCallAlgo::Engine* createJointEngine(WalkerContext* ctx, VURUzidud* algo) { return new JointEngine(ctx, algo); }
