/*
 * Counts how the variant calls of eval tracks agree with those of comp tracks and writes the
 * counts as a text report. The constructor parses the options and opens the readers and the
 * report; init() builds stratifiers and evaluators and lays out one flat array of counter cells.
 * Each engine pairs the eval and comp records of a window by position, and evaluate() turns a pair
 * into row numbers and updates cells in the engine's own Result. merge() adds those Results into
 * total_, from which finish() prints the tables. Engines size their buffers from what init() sets
 * up, so init() has to run before createEngine().
 */
#include "algo/metrics/variant_evaluator.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>

#include "algo/metrics/genotype_class.h"
#include "base/error_format.h"
#include "base/option_set.h"
#include "output/output_file.h"
#include "base/profile.h"
#include "base/strfmt.h"
#include "readdata/vcf/allele.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_fit.h"
#include "readdata/vcf/vcf_line.h"

namespace {

// A leading "_" in the second name keeps the algorithm out of the usage list.

const OptionSet::Option kVariantEvaluatorOptions[] = {
    {"dbsnp", required_argument, 'd', "dbSNP file", OptionSet::kIndexedInput},
    {"known", required_argument, 'k', "Known variants file"},
    {"comp", required_argument, 0, "Comparison file", OptionSet::kIndexedInput},
    {"eval", required_argument, 0, "Evaluation file (required)", OptionSet::kIndexedInput},
    {"name", required_argument, 0, "Track name for the next comp or eval file"},
    {nullptr, 0, 0, nullptr},
};

TemplateAlgoBuilder<VariantEvaluator> g_variantEvaluatorBuilder("VariantEvaluator", "__INTERNAL__", kVariantEvaluatorOptions);

// The length test comes first so that p[n - 1] is never read for n of 0; a bare "<>" is not
// symbolic.
bool symbolicText(const char* p, size_t n) { return n > 2 && p[0] == '<' && p[n - 1] == '>'; }

// Symbolic alleles become their one-byte code, so two of them compare equal
// exactly when they name the same symbolic allele.
std::string alleleText(const char* p, size_t n) {
  if (symbolicText(p, n)) return std::string(1, *lookupSymbolicAllele(p, int(n)));
  return std::string(p, n);
}

// The function-local static is initialised once, even when several threads make the first call
// together, so later calls only return the pointer.
ProfileCounter* fetchCounter() {
  static ProfileCounter* c = get_profile_counter("fetch");
  return c;
}
ProfileCounter* evalCounter() {
  static ProfileCounter* c = get_profile_counter("eval");
  return c;
}

using Stratifier = VariantEvaluator::Stratifier;
using SitePair = VariantEvaluator::SitePair;

// Places a pair by the track index of one side. process() gives the absent side of a pair an index
// too, so an unmatched record still lands in a row for the track it was compared with.
class TrackStratifier : public Stratifier {
 public:
  TrackStratifier(const char* name, const std::vector<std::string>& names, bool comp)
      : name_(name), states_(names), comp_(comp) {}
  const char* name() const override { return name_; }
  const std::vector<std::string>& states() const override { return states_; }
  void stratify(const SitePair& pair, std::vector<uint8_t>& bits) const override {
    const int32_t i = comp_ ? pair.comp.trackIndex : pair.eval.trackIndex;
    // With an index of -1 no bit is set, StrataIterator then yields no row and the pair is not
    // counted.
    if (i >= 0 && size_t(i) < bits.size()) bits[size_t(i)] = 1;
  }

 private:
  // Only the pointer is kept, so the name must outlive the stratifier; init() passes string
  // literals.
  const char* name_;
  std::vector<std::string> states_;
  bool comp_;
};

// With a single state that is always set, this adds a report column but leaves the number of rows
// unchanged.
class JexlStratifier : public Stratifier {
 public:
  const char* name() const override { return "JexlExpression"; }
  const std::vector<std::string>& states() const override { return states_; }
  void stratify(const SitePair&, std::vector<uint8_t>& bits) const override { bits[0] = 1; }

 private:
  std::vector<std::string> states_{"none"};
};

class NoveltyStratifier : public Stratifier {
 public:
  explicit NoveltyStratifier(const std::set<int>& known) : known_(known) {}
  const char* name() const override { return "Novelty"; }
  const std::vector<std::string>& states() const override { return states_; }
  void stratify(const SitePair& pair, std::vector<uint8_t>& bits) const override {
    // "all" is set for every pair next to either "known" or "novel", so each pair is counted in
    // two rows.
    bits[0] = 1;
    // Known needs both sides present and the comp track listed in known_; a comp record that no
    // eval record matched is therefore novel.
    const bool known = pair.eval.present() && pair.comp.present() && known_.count(pair.comp.trackIndex);
    bits[known ? 1 : 2] = 1;
  }

 private:
  std::set<int> known_;
  std::vector<std::string> states_{"all", "known", "novel"};
};

// 0 no match, 1 match, 2 exact match (same REF as well).
int matchSites(const VariantEvaluator::TrackSite& e, const VariantEvaluator::TrackSite& c) {
  // A site without a type bit, such as one whose ALT is ".", matches whatever stands at the same
  // position. Otherwise the whole masks must agree: an SNP (1) against an indel (2) gives 0, A>G
  // against A>T gives 1, and A>G against A>G gives 2. Only the first ALT is compared.
  if (e.typeMask == 0 || c.typeMask == 0) return 1;
  if (e.typeMask != c.typeMask) return 0;
  if (e.firstAlt != c.firstAlt) return 1;
  return e.ref == c.ref ? 2 : 1;
}

}  // namespace

// ---- TrackSite ----

void VariantEvaluator::TrackSite::set(const VCFLine* l, int32_t track) {
  // The pointer is kept because filtered() and alleles() read the columns again later, so the line
  // has to stay alive as long as this site is used.
  line = l;
  trackIndex = track;
  typeMask = 0;
  altCount = 0;
  const char* refText = l->column(VCFLine::kRef);
  const size_t refLen = std::strlen(refText);
  ref = alleleText(refText, refLen);
  firstAlt.clear();
  const char* p = l->column(VCFLine::kAlt);
  // Walks the comma-separated ALT list. For REF A and ALT G,AT, G adds the SNP bit and AT the
  // indel bit, so typeMask becomes 1 | 2 = 3 and altCount 2.
  for (bool first = true;; first = false) {
    const char* comma = std::strchr(p, ',');
    const size_t n = comma ? size_t(comma - p) : std::strlen(p);
    if (first) firstAlt = alleleText(p, n);
    const bool dot = n == 1 && *p == '.';
    if (!dot) {
      ++altCount;
      // An ALT equal to REF counts in altCount but adds no type bit. The length test also keeps
      // memcmp within both texts.
      if (n != refLen || std::memcmp(p, refText, n) != 0) {
        // The symbolic test has to come before the length tests, or "<DEL>" would be typed as an
        // indel or, against a REF of five bases, as an MNP.
        if (symbolicText(p, n))
          typeMask |= kTypeSymbolic;
        else if (n != refLen)
          typeMask |= kTypeIndel;
        else
          typeMask |= n == 1 ? kTypeSnp : kTypeMnp;
      }
    }
    if (!comma) break;
    p = comma + 1;
  }
  classes.clear();
  hets = homVars = homRefs = noCalls = 0;
  const char* g = l->column(VCFLine::kSamples);
  // The variable "any" only guards against an empty sample column; after that the loop ends at the
  // break when no further tab is found.
  for (bool any = *g != '\0'; any;) {
    const GenotypeClass c = genotypeClass(g);
    classes.push_back(uint8_t(c));
    hets += c == kHet;
    homVars += c == kHomVar;
    homRefs += c == kHomRef;
    noCalls += c == kNoCall;
    g = std::strchr(g, '\t');
    if (!g) break;
    ++g;
  }
}

// Needs a present site, since it reads through line; callers test present() first.
bool VariantEvaluator::TrackSite::filtered() const {
  const char* f = line->column(VCFLine::kFilter);
  return *f && std::strcmp(f, ".") != 0 && std::strcmp(f, "PASS") != 0;
}

// Reads the columns afresh instead of using ref and firstAlt, because only the first ALT is
// stored. Index 0 is REF, which callers skip or erase when they want ALT alleles. A lone "." is
// kept here although altCount leaves it out.
void VariantEvaluator::TrackSite::alleles(std::vector<std::string>& out) const {
  out.clear();
  const char* r = line->column(VCFLine::kRef);
  out.push_back(alleleText(r, std::strlen(r)));
  for (const char* p = line->column(VCFLine::kAlt);;) {
    const char* comma = std::strchr(p, ',');
    const size_t n = comma ? size_t(comma - p) : std::strlen(p);
    out.push_back(alleleText(p, n));
    if (!comma) break;
    p = comma + 1;
  }
}

// ---- StrataIterator ----

VariantEvaluator::StrataIterator::StrataIterator(const std::vector<std::vector<uint8_t>>* bits,
                                                 const std::vector<int>* radices)
    : bits_(bits), radices_(radices), pos_(bits->size(), 0) {
  // Starts at the lowest set state of each stratifier. Both vectors are held by pointer and must
  // outlive the iterator, and the bits must not change while it runs.
  for (size_t k = 0; k < pos_.size(); ++k) {
    pos_[k] = nextSet(k, 0);
    // row_ is still -1 here, so the loop of the caller ends before its first step.
    if (pos_[k] < 0) return;  // a stratifier without a state: nothing
  }
  computeRow();
}

int VariantEvaluator::StrataIterator::nextSet(size_t k, int from) const {
  const std::vector<uint8_t>& b = (*bits_)[k];
  for (size_t s = size_t(from); s < b.size(); ++s)
    if (b[s]) return int(s);
  return -1;
}

void VariantEvaluator::StrataIterator::computeRow() {
  row_ = 0;
  // Mixed-radix number of the positions. With radices 2, 1, 1, 3 and positions 1, 0, 0, 2 the row
  // is ((1 * 1 + 0) * 1 + 0) * 3 + 2 = 5.
  for (size_t k = 0; k < pos_.size(); ++k) row_ = row_ * (*radices_)[k] + pos_[k];
}

void VariantEvaluator::StrataIterator::next() {
  if (row_ < 0) return;
  // The last stratifier moves fastest. One that has no further set state goes back to its first
  // and carries to the one before it; when the carry leaves the first stratifier the iteration is
  // over.
  for (size_t k = pos_.size(); k-- > 0;) {
    const int n = nextSet(k, pos_[k] + 1);
    if (n >= 0) {
      pos_[k] = n;
      computeRow();
      return;
    }
    // Cannot give -1, because the constructor found a set state for every stratifier before it set
    // row_.
    pos_[k] = nextSet(k, 0);
  }
  row_ = -1;
}

// ---- Result ----

VariantEvaluator::Result::~Result() {
  // The Result owns its cells. Empty slots are null, as are those that merge() has taken over, and
  // deleting null does nothing.
  for (Evaluation* e : cells) delete e;
}

// ---- Algorithm ----

VariantEvaluator::VariantEvaluator(DriverContext* context, int argc, char** argv)
    : Algo(context, argv[0], 1 << kModeTraversal) {
  OptionSet set;
  set.addAll(kVariantEvaluatorOptions);
  // In help mode nothing is opened; init() and finish() return early for the same mode because
  // there are no tracks and no report.
  if (context->mode == kModeHelp) {
    printUsage(kUsageReference, "[algo_options] --eval eval.vcf report.txt", &set);
    return;
  }
  // Each map holds one path per name, so a second track given under the same name replaces the
  // first.
  std::map<std::string, std::string> comps, evals;
  std::vector<std::string> known;
  std::string pending;
  // A track sharing no contig with the reference would count nothing: it
  // is refused with the rename hint before its contig lines are compared.
  auto check = [&](const char* path, bool strict) {
    // Without a reference there is nothing to compare with; the missing reference is reported once
    // parsing is done.
    if (!context->reference) return;
    VCFCache vcf(path);
    requireContigInReference(context->reference, vcf, name);
    requireContigLinesFit(context->reference, vcf, name, strict);
  };
  int idx = 0, c;
  while ((c = set.parse(argc, argv, &idx)) != -1) {
    // Options whose table value is 0 are told apart by idx, while dbsnp and known come back as
    // their letter. Anything else becomes an empty string and ends in the unknown option error.
    const std::string opt = c == 0 ? kVariantEvaluatorOptions[idx].name : c == 'd' ? "dbsnp" : c == 'k' ? "known" : "";
    if (opt == "dbsnp") {
      comps["dbsnp"] = optarg;
      check(optarg, false);
    } else if (opt == "known") {
      known.emplace_back(optarg);
      check(optarg, false);
    } else if (opt == "comp") {
      comps[pending.empty() ? "comp" : pending] = optarg;
      check(optarg, true);
    } else if (opt == "eval") {
      evals[pending.empty() ? "eval" : pending] = optarg;
      check(optarg, true);
    } else if (opt == "name") {
      pending = optarg;
    } else {
      throw std::invalid_argument(name + ": unknown option");
    }
  }
  // After parsing, optind stands at the first argument that is not an option, and exactly one, the
  // report path, may be left.
  const int left = argc - optind;
  if (left < 1) throw std::invalid_argument(name + ": missing output file");
  if (left > 1) throw std::invalid_argument(name + ": extra argument after output");
  if (!context->reference) throw std::invalid_argument(name + ": missing reference");
  reportPath_ = argv[optind];
  if (evals.empty()) throw std::invalid_argument(name + ": no evaluation track");
  // The report is only whole when every shard of the genome is counted: a
  // sharded run is refused before any file is opened.
  Algo::init();

  // Maps keep names in byte order, which is the track order.
  for (const auto& [n, p] : comps) {
    // The position in these vectors is the trackIndex of the track and also its state number in
    // TrackStratifier, so names, paths and readers must keep the same order. Comp tracks named
    // "dbsnp" and "comp" get 1 and 0.
    compNames_.push_back(n);
    compPaths_.push_back(p);
  }
  for (const auto& [n, p] : evals) {
    evalNames_.push_back(n);
    evalPaths_.push_back(p);
  }
  for (size_t k = 0; k < compNames_.size(); ++k)
    for (const std::string& n : known)
      if (n == compNames_[k]) knownComps_.insert(int(k));
  // A constructor that throws runs no destructor: what it opened so far is
  // released here.
  try {
    for (const std::string& p : evalPaths_) evalReaders_.push_back(new VCFCache(p.c_str()));
    for (const std::string& p : compPaths_) compReaders_.push_back(new VCFCache(p.c_str()));
    for (VCFCache* r : evalReaders_) r->setThreads(context->pool);
    for (VCFCache* r : compReaders_) r->setThreads(context->pool);
    for (const std::string& p : evalPaths_) claimInput(p, true);
    for (const std::string& p : compPaths_) claimInput(p, true);
    // Claiming and opening the report here makes an unwritable path fail before any record is
    // counted.
    reportOutput_ = claimOutput(reportPath_, reportPath_ + ": %s\n" + name + ": failed to open output file");
    // A failed run removes its report (a device given as the report stays).
    report_ = reportOutput_.open_stream("w");
    if (!report_) {
      std::perror(reportPath_.c_str());
      throw std::invalid_argument(name + ": failed to open output file");
    }
  } catch (...) {
    for (VCFCache* r : evalReaders_) delete r;
    for (VCFCache* r : compReaders_) delete r;
    evalReaders_.clear();
    compReaders_.clear();
    throw;
  }
}

// The cells of total_ are freed by its own destructor after this body; that needs no evaluator,
// since Evaluation has a virtual destructor.
VariantEvaluator::~VariantEvaluator() {
  // A report still open here belongs to a run that never finished.
  discardReport();
  for (VCFCache* r : evalReaders_) delete r;
  for (VCFCache* r : compReaders_) delete r;
  for (Stratifier* s : stratifiers_) delete s;
  for (Evaluator* e : evaluators_) delete e;
}

void VariantEvaluator::discardReport() {
  // finish() sets report_ to null before it closes the stream, so a completed report is not
  // removed here.
  if (!report_) return;
  std::fclose(report_);
  report_ = nullptr;
  reportOutput_.remove();
}

void VariantEvaluator::init() {
  Algo::init();
  if (context->mode == kModeHelp) return;
  // This order fixes both the row numbers, with CompRod most significant, and the order of the
  // stratifier columns in the report.
  stratifiers_ = {new TrackStratifier("CompRod", compNames_, true), new TrackStratifier("EvalRod", evalNames_, false),
                  new JexlStratifier, new NoveltyStratifier(knownComps_)};
  evaluators_ = makeVariantEvaluators();
  // The evaluators keep a pointer, not a value, so that printRow() sees the loci summed over all
  // merged shards.
  for (Evaluator* e : evaluators_) e->loci = &total_.loci;
  states_.clear();
  radices_.clear();
  size_t rows = 1;
  for (Stratifier* s : stratifiers_) {
    states_.push_back(s->states());
    radices_.push_back(int(s->states().size()));
    rows *= s->states().size();
  }
  // Slot k belongs to row k / kEvaluators and evaluator k % kEvaluators. Two comp tracks and one
  // eval track give 2 * 1 * 1 * 3 = 6 rows and 48 slots.
  slots_ = rows * kEvaluators;
  total_.cells.assign(slots_, nullptr);
}

Algo::Engine* VariantEvaluator::createEngine(WalkerContext* context, int) { return new Engine(context, this); }

// Takes ownership of result. A cell whose slot is still empty in total_ is moved over, any other
// is added and deleted.
void VariantEvaluator::merge(const Shard&, Algo::Result* result) {
  auto* r = static_cast<Result*>(result);
  if (r) {
    total_.loci += r->loci;
    for (size_t k = 0; k < r->cells.size() && k < slots_; ++k) {
      Evaluation*& from = r->cells[k];
      if (!from) continue;
      if (!total_.cells[k]) {
        total_.cells[k] = from;
      } else {
        // The remainder picks the evaluator whose counter type the cell has: slot 43 is row 5,
        // evaluator 3.
        evaluators_[k % kEvaluators]->merge(total_.cells[k], from);
        delete from;
      }
      // Clearing the slot keeps the deletion of result below from freeing a cell that total_ now
      // owns or that is already gone.
      from = nullptr;
    }
  }
  delete result;
}

void VariantEvaluator::writeReport() {
  FILE* f = report_;
  std::fprintf(f, "#:GATKReport.v1.1:%zu\n", evaluators_.size());
  std::vector<std::vector<uint8_t>> all;
  // With every state set, StrataIterator visits every row number, and rows whose cell is null are
  // passed over below.
  for (const auto& s : states_) all.emplace_back(s.size(), 1);
  for (size_t e = 0; e < evaluators_.size(); ++e) {
    const Evaluator* ev = evaluators_[e];
    size_t rows = 0;
    // The row count stands in the table header ahead of the rows, so the cells are walked once to
    // count and once more to print.
    for (StrataIterator it(&all, &radices_); it.row() >= 0; it.next())
      if (total_.cells[size_t(it.row()) * kEvaluators + e]) rows += size_t(ev->rowCount());
    const auto& cols = ev->columns();
    std::fprintf(f, "#:GATKTable:%d:%zu:", int(1 + stratifiers_.size() + cols.size()), rows);
    // One more than the number of stratifiers, for the leading column with the table name. fputs
    // writes the "%s:" literally.
    for (size_t k = 0; k <= stratifiers_.size(); ++k) std::fputs("%s:", f);
    for (const Column& col : cols) std::fprintf(f, "%s:", col.format);
    std::fputs(";\n", f);
    std::fprintf(f, "#:GATKTable:%s:%s\n", ev->name(), ev->description());
    std::fputs(ev->name(), f);
    for (const Stratifier* s : stratifiers_) std::fprintf(f, "\t%s", s->name());
    for (const Column& col : cols) std::fprintf(f, "\t%s", col.name);
    std::fputc('\n', f);
    for (StrataIterator it(&all, &radices_); it.row() >= 0; it.next()) {
      const Evaluation* cell = total_.cells[size_t(it.row()) * kEvaluators + e];
      if (!cell) continue;
      for (int r = 0; r < ev->rowCount(); ++r) {
        std::fputs(ev->name(), f);
        for (size_t k = 0; k < states_.size(); ++k)
          std::fprintf(f, "\t%s", states_[k][size_t(it.positions()[k])].c_str());
        ev->printRow(f, cell, r);
        std::fputc('\n', f);
      }
    }
    std::fputc('\n', f);
  }
}

void VariantEvaluator::finish() {
  if (!report_) return;
  writeReport();
  // A failed write must not pass as a report: the stream is checked before
  // the close, and the report is removed on any failure.
  errno = 0;
  int e = 0;
  // A stream error from an earlier write may leave errno at 0 here, and EIO then stands in for it.
  if (std::fflush(report_) != 0 || std::ferror(report_)) e = errno ? errno : EIO;
  FILE* g = report_;
  // Cleared before the close, since the stream may not be used again even if fclose fails; the
  // destructor then finds nothing to close.
  report_ = nullptr;
  // fclose stands first in the condition so that the stream is closed in any case, while an error
  // found earlier is kept.
  if (std::fclose(g) != 0 && !e) e = errno ? errno : EIO;
  if (e) {
    reportOutput_.remove();
    throw std::runtime_error(qv::format(ERRFMT("%s: Failed to close file %s: %s\n"), name.c_str(),
                                        reportPath_.c_str(), std::strerror(e)));
  }
  for (VCFCache*& r : evalReaders_) delete r, r = nullptr;
  for (VCFCache*& r : compReaders_) delete r, r = nullptr;
  evalReaders_.clear();
  compReaders_.clear();
}

// ---- Engine ----

VariantEvaluator::Engine::Engine(WalkerContext* context, VariantEvaluator* algo)
    : Algo::Engine(context, algo), owner_(algo) {
  // Each engine works on its own reader copies, because setContig() and fetch() are called per
  // shard and window.
  for (VCFCache* r : algo->evalReaders_) evalReaders_.push_back(new VCFCache(*r));
  for (VCFCache* r : algo->compReaders_) compReaders_.push_back(new VCFCache(*r));
  for (const auto& s : algo->states_) bits_.emplace_back(s.size(), 0);
}

VariantEvaluator::Engine::~Engine() {
  delete result_;
  for (VCFCache* r : evalReaders_) delete r;
  for (VCFCache* r : compReaders_) delete r;
}

void VariantEvaluator::Engine::beginShard() {
  Algo::Engine::beginShard();
  for (VCFCache* r : evalReaders_) r->setContig(context->shard.contig);
  for (VCFCache* r : compReaders_) r->setContig(context->shard.contig);
  // Frees a result that was not taken after the previous shard; after takeResult() the pointer is
  // null.
  delete result_;
  result_ = new Result;
  result_->cells.assign(owner_->slots_, nullptr);
}

// The pair is counted in every combination of the set states. With one comp, one eval and one
// expression state set and two novelty states, that is 2 rows and 16 update() calls.
void VariantEvaluator::Engine::evaluate(const SitePair& pair) {
  for (size_t k = 0; k < bits_.size(); ++k) {
    std::fill(bits_[k].begin(), bits_[k].end(), 0);
    owner_->stratifiers_[k]->stratify(pair, bits_[k]);
  }
  for (StrataIterator it(&bits_, &owner_->radices_); it.row() >= 0; it.next())
    for (int e = 0; e < kEvaluators; ++e)
      owner_->evaluators_[size_t(e)]->update(result_->cells[size_t(it.row()) * kEvaluators + size_t(e)], pair);
}

void VariantEvaluator::Engine::process(uint32_t begin, uint32_t end) {
  // Per position: the eval pairs, then the comp pairs, each in track and file order.
  struct Position {
    std::vector<SitePair> evals, comps;
  };
  std::map<uint32_t, Position> positions;
  {
    ProfileTimer timer(fetchCounter());
    auto collect = [&](std::vector<VCFCache*>& readers, bool eval) {
      for (size_t t = 0; t < readers.size(); ++t) {
        lines_.clear();
        readers[t]->fetch(begin, end);
        readers[t]->getRecords(begin, end, lines_);
        for (const VCFLine* line : lines_) {
          // A record starting before the window was taken by an earlier one.
          if (line->pos < begin || line->pos >= end) continue;
          Position& p = positions[line->pos];
          SitePair pair;
          (eval ? pair.eval : pair.comp).set(line, int32_t(t));
          (eval ? p.evals : p.comps).push_back(std::move(pair));
        }
      }
    };
    collect(evalReaders_, true);
    collect(compReaders_, false);
  }
  {
    ProfileTimer timer(evalCounter());
    const int32_t nEval = int32_t(evalReaders_.size()), nComp = int32_t(compReaders_.size());
    for (auto& [pos, p] : positions) {
      for (int32_t i = 0; i < nEval; ++i) {
        for (int32_t j = 0; j < nComp; ++j) {
          // Pairs are reused for each combination of tracks, so the partner from the previous one
          // is cleared first. The index is set even though the site is absent, because
          // TrackStratifier needs it.
          for (SitePair& c : p.comps) {
            if (c.comp.trackIndex != j) continue;
            c.eval = TrackSite();
            c.eval.trackIndex = i;
          }
          for (SitePair& e : p.evals) {
            if (e.eval.trackIndex != i) continue;
            e.comp = TrackSite();
            e.comp.trackIndex = j;
            int best = 0;
            // The first match is taken and replaced only by the first exact one. The scan goes on
            // after an exact match, since every matching comp record has to be marked.
            for (SitePair& c : p.comps) {
              if (c.comp.trackIndex != j) continue;
              const int m = matchSites(e.eval, c.comp);
              if (m == 0) continue;
              if (!e.comp.present() || (m == 2 && best < 2)) {
                e.comp = c.comp;
                best = m;
              }
              // Marks the comp record as matched, which keeps it out of the comp-only loop below.
              c.eval = e.eval;
            }
          }
          for (const SitePair& e : p.evals)
            if (e.eval.trackIndex == i) evaluate(e);
          // Comp records without a match are counted too; ValidationReport gets its missed sites
          // from them, while evaluators that need an eval site return at once.
          for (const SitePair& c : p.comps)
            if (c.comp.trackIndex == j && !c.eval.present()) evaluate(c);
        }
      }
    }
  }
  // Adds the full window length, so positions without a record count as processed loci.
  result_->loci += end - begin;
}

Algo::Result* VariantEvaluator::Engine::takeResult() {
  Result* r = result_;
  // The caller now owns the result, and beginShard() has to make a new one before process() runs
  // again.
  result_ = nullptr;
  return r;
}
