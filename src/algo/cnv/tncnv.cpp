/*
 * Combines a tumor's coverage, its copy-number segments and its allele counts at sites
 * heterozygous in the normal into one set of modelled segments. The constructor reads options,
 * loads the coverage matrix and claims files; init() puts the targets in reference contig order
 * and gives each sample a role. Each engine then counts bases shard by shard in process(), hands
 * its sites over through takeResult(), and merge() collects them. finish() writes the site files
 * and runs model(). Without reads the counting is skipped and the tumor sites come from a file.
 */
#include "algo/cnv/tncnv.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <boost/math/distributions/binomial.hpp>

#include "algo/cnv/cnv_debug.h"
#include "algo/cnv/modellers.h"
#include "algo/cnv/option_value.h"
#include "base/option_set.h"
#include "output/output_file.h"
#include "base/profile.h"
#include "readdata/bam/merged_header.h"
#include "readdata/reads/cigar_blocks.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"
#include "readdata/ref/fasta.h"
#include "readdata/ref/interval.h"

namespace {

// The constructor matches these entries by name, so a new option also needs a branch there;
// without one it would be accepted and silently ignored. The null entry ends the list.
const OptionSet::Option kTncnvOptions[] = {
    {"tumor_sample", required_argument, 0, "Tumor sample name"},
    {"normal_sample", required_argument, 0, "Normal sample name"},
    {"debug", required_argument, 0, nullptr},
    {"tan_normal", required_argument, 0, "Input tangent normal file for the tumor sample.", OptionSet::kInputFile},
    {"cnv", required_argument, 0, "Input CNV variant call result file for the tumor sample.", OptionSet::kInputFile},
    {"min_map_qual", required_argument, 0, "Minimum mapping quality (default: 30)"},
    {"min_base_qual", required_argument, 0, "Minimum base quality (default: 20)"},
    {"min_raw_reads", required_argument, 0, "Minimum number of reads at a locus (default: 15)"},
    {"pThresh", required_argument, 0,
     "p-value threshold for binomial test for heterozygous SNPs in the normal sample  (default: 0.05)"},
    {"no_merge_neutral", no_argument, 0, "Whether to merge neutral segments from the CNV result."},
    {"max_snp_iter", required_argument, 0, "Maximum number of iteration for SNP segmentation."},
    {"min_snp_width", required_argument, 0, "Mininum SNP segment width."},
    {"tumor_het", required_argument, 0, "Tumor pileup file.", OptionSet::kInputFile},
    {"num_copyratio_samples", required_argument, 0, "Number of copy ratio MCMC sampling iterations."},
    {"num_allelefraction_samples", required_argument, 0, "Number of allele fraction MCMC sampling iterations."},
    {"num_copyratio_burnin", required_argument, 0, "Number of copy ratio burn-ins to discard."},
    {"num_allelefraction_burnin", required_argument, 0, "Number of allele fraction burn-ins to discard."},
    {"copyratio_thresh", required_argument, 0,
     "Number of 95% credible interval widths to use for copy ratio segment merging."},
    {"allelefraction_thresh", required_argument, 0,
     "Number of 95% credible interval widths to use for allele fraction segment merging."},
    {"segment_merging_iter", required_argument, 0, "Maximum number of similar segment merging iterations."},
    {"resample_after_iterations", required_argument, 0, "Number of iterations after which MCMC sampling is updated."},
    {nullptr, 0, 0, nullptr},
};

TemplateAlgoBuilder<TNcnv> g_tNcnvBuilder("TNcnv", "TNcnv", kTncnvOptions);

// A base letter's count index: A C G T, then N for every other byte.
struct BaseCodeTable {
  uint8_t code[256];
  BaseCodeTable() {
    std::fill(code, code + 256, uint8_t(4));
    code['A'] = code['a'] = 0;
    code['C'] = code['c'] = 1;
    code['G'] = code['g'] = 2;
    code['T'] = code['t'] = 3;
  }
};
// Lookups cast the base to uint8_t first, since a plain char may be negative and would index
// before the table.
const BaseCodeTable baseCodeTable;

}  // namespace

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------

TNcnv::TNcnv(DriverContext* context, int argc, char** argv) : Algo(context, argv[0], 1 << kModeTraversal) {
  OptionSet set;
  set.addAll(kTncnvOptions);
  // Help returns before any option is parsed, so printing the list needs no sample names, input
  // files or output argument.
  if (context->mode == kModeHelp) {
    modeMask |= int32_t(1u << kModeHelp);
    std::fprintf(stderr, "Options for %s:\n", name.c_str());
    set.print(stderr, nullptr);
    return;
  }
  af_.cacheBias = 1.0;
  af_.meanBias = 1.0;
  af_.biasVariance = 0.1;
  af_.outlierProbability = 0.01;
  int idx = 0, c;
  // getopt keeps its position in a global, which an earlier parse may have left further on; 1
  // restarts at the first argument after the name.
  optind = 1;
  while ((c = set.parse(argc, argv, &idx)) != -1) {
    // Each table entry has 0 as its value, so a recognised option yields 0 and idx tells which one
    // it was.
    if (c != 0) throw std::invalid_argument(name + ": invalid option");
    const std::string opt = set.options()[size_t(idx)].name;
    const OptionValue v{name, set.options()[size_t(idx)].name, optarg};
    if (opt == "tumor_sample") {
      tumorSample = optarg;
    } else if (opt == "normal_sample") {
      normalSample = optarg;
    } else if (opt == "debug") {
      tncnv_debug_level = v.integer();
    } else if (opt == "tan_normal") {
      tanNormalPath_ = optarg;
      // The matrix is loaded while options are still being parsed, so a bad file stops the run
      // here, before later options are looked at.
      coverage_ = loadTargetWeightMatrix(optarg, true);
      if (!coverage_) throw std::invalid_argument("Failed to load tangent normal input file.");
    } else if (opt == "cnv") {
      cnvPath_ = optarg;
    } else if (opt == "min_map_qual") {
      minMapQual = v.integer();
    } else if (opt == "min_base_qual") {
      minBaseQual = v.integer();
    } else if (opt == "min_raw_reads") {
      minRawReads = v.integer();
    } else if (opt == "pThresh") {
      pThresh = v.real();
      // The test is written as a negated range so that a NaN, for which every comparison is false,
      // is rejected too.
      if (!(pThresh >= 0 && pThresh <= 1)) throw std::invalid_argument("pThresh should be between 0 and 1.");
    } else if (opt == "no_merge_neutral") {
      keepNeutral_ = true;
    } else if (opt == "max_snp_iter") {
      maxSnpIter_ = v.integer();
      if (maxSnpIter_ < 1) throw std::invalid_argument("Maximum SNP segmentation iteration has to be positive.");
    } else if (opt == "min_snp_width") {
      minSnpWidth_ = v.integer();
      if (minSnpWidth_ < 1) throw std::invalid_argument("Minimum SNP segmentation width has to be between 2 and 5.");
    } else if (opt == "tumor_het") {
      tumorHet_ = optarg;
    } else if (opt == "num_copyratio_samples") {
      numCopyRatioSamples_ = v.integer();
    } else if (opt == "num_allelefraction_samples") {
      numAlleleFractionSamples_ = v.integer();
    } else if (opt == "num_copyratio_burnin") {
      numCopyRatioBurnIn_ = v.integer();
    } else if (opt == "num_allelefraction_burnin") {
      numAlleleFractionBurnIn_ = v.integer();
    } else if (opt == "copyratio_thresh") {
      copyRatioThresh_ = v.real();
    } else if (opt == "allelefraction_thresh") {
      alleleFractionThresh_ = v.real();
    } else if (opt == "segment_merging_iter") {
      segmentMergingIter_ = v.integer();
    } else if (opt == "resample_after_iterations") {
      resampleAfterIterations_ = v.integer();
    }
  }
  // Exactly one argument may remain after the options: the prefix from which the output file names
  // are built.
  const int left = argc - optind;
  if (left < 1) throw std::invalid_argument(name + ": missing output file");
  if (left > 1) throw std::invalid_argument(name + ": extra argument after output");
  output_ = argv[optind];
  if (!context->reference) throw std::invalid_argument(name + ": missing reference");
  // This flag selects between the two ways of running: counting sites from reads, or taking
  // finished tumor sites from the tumor_het file.
  noInputs = context->reads == nullptr;
  if (tncnv_debug_level != 0) printSettings(stderr);
  if (!context->intervals) throw std::invalid_argument(name + ": missing interval list or bed file.");
  if (noInputs) {
    // Without reads the driver takes the reference's contigs unchecked: a
    // target on a contig the reference lacks would be dropped unseen.
    std::vector<Contig> contigs;
    ContigMap contigMap;
    context->reference->getContigs(contigs, contigMap);
    if (!context->intervals->checkContigs(contigs, false)) {
      std::fflush(stderr);
      std::exit(1);
    }
  }
  if (tumorSample.empty() || normalSample.empty())
    throw std::invalid_argument(name + ": required to specify tumor and normal sample name.");
  // Equal names would count every read as the normal's and fail much later
  // without saying why.
  if (tumorSample == normalSample)
    throw std::invalid_argument(name + ": tumor and normal sample names must be different.");
  if (!coverage_) throw std::invalid_argument(name + ": missing tangent normal input file");
  if (cnvPath_.empty()) throw std::invalid_argument(name + ": missing CNV variant call input file");

  claimInput(tanNormalPath_);
  claimInput(cnvPath_);
  // With reads present the tumor_het file is not used, so it is not claimed. Without reads, a
  // missing path is reported later, in init().
  if (noInputs) claimInput(tumorHet_);
  outputs::check_prefix(output_);
  // The two site files are written only when reads were counted; the segment and parameter files
  // belong to both ways of running.
  if (!noInputs) {
    normalHetOutput_ = claimOutput(output_ + "_normal.het");
    tumorHetOutput_ = claimOutput(output_ + "_tumor.het");
  }
  claimOutput(output_ + ".seg");
  claimOutput(output_ + ".af.param");
  claimOutput(output_ + ".cr.param");
}

TNcnv::~TNcnv() = default;

void TNcnv::printSettings(FILE* out) const {
  std::fprintf(out, "cmdline = %s.\n", context->cmdline.c_str());
  std::fprintf(out, "tumor_sample = %s.\n", tumorSample.c_str());
  std::fprintf(out, "normal_sample = %s.\n", normalSample.c_str());
}

// ---------------------------------------------------------------------------
// Set-up
// ---------------------------------------------------------------------------

void TNcnv::init() {
  Algo::init();
  TargetWeightMatrix& m = *coverage_->matrix;
  // The search does not stop at a match, so the last column wins if a name is repeated. The index
  // stays valid through the reordering below, which moves rows and leaves columns alone.
  int tumorColumn = -1;
  for (size_t j = 0; j < m.sampleNames.size(); ++j)
    if (tumorSample == m.sampleNames[j]) tumorColumn = int(j);
  if (tumorColumn < 0)
    throw std::invalid_argument(name + ": Tumor sample is not found in the tangent norm input file.");
  targetMap = context->intervals->getTargets();

  // The coverage file's targets regrouped in reference contig order: each
  // contig's first run only, contigs the reference lacks left out.
  std::vector<Contig> contigs;
  ContigMap contigMap;
  context->reference->getContigs(contigs, contigMap);
  std::map<std::string, size_t> firstRun;
  for (size_t i = 0; i < m.targets.size(); ++i) {
    const char* contig = m.targets[i]->contig;
    if (i > 0 && std::strcmp(m.targets[i - 1]->contig, contig) == 0) continue;
    // emplace leaves an existing key alone: for targets on chr1, chr2 and chr1 again, chr1 keeps
    // index 0 and its second run is ignored.
    firstRun.emplace(contig, i);
  }
  for (const Contig& c : contigs) {
    auto it = firstRun.find(c.name);
    if (it == firstRun.end()) continue;
    for (size_t i = it->second; i < m.targets.size() && std::strcmp(c.name, m.targets[i]->contig) == 0; ++i)
      orderedTargets_.push_back(m.targets[i]);
  }
  // This must come before the column is extracted: afterwards tumorValues_[i] belongs to
  // orderedTargets_[i], and readSegmentResult() is given the two as parallel lists.
  m.reorderTargets(orderedTargets_);
  tumorValues_ = m.sampleColumn(tumorColumn);
  segments_ = readSegmentResult(tumorSample, cnvPath_, orderedTargets_, tumorValues_.get());
  if (!segments_) throw std::invalid_argument("Failed to load CNV variant call input file.");

  if (noInputs) {
    if (tumorHet_.empty())
      throw std::invalid_argument(
          "Failed to specify input tumor HET pileup file, with no tumor/normal BAM input files.");
    tumorSites_ = readTumorPileup(tumorHet_);
    return;
  }
  const MergedHeader* header = context->reads->getHeader();
  bool tumorFound = false, normalFound = false;
  if (header) {
    // Roles are indexed by the header's sample number: 0 for samples to ignore, 1 for the normal,
    // 2 for the tumor. With no header both names count as not found and the run stops below.
    sampleRole.assign(header->samples.size(), 0);
    for (size_t s = 0; s < header->samples.size(); ++s) {
      if (normalSample == header->samples[s]) sampleRole[s] = 1, normalFound = true;
      if (tumorSample == header->samples[s]) sampleRole[s] = 2, tumorFound = true;
    }
  }
  if (!tumorFound) throw std::invalid_argument("Tumor sample not found in the input BAM file.");
  if (!normalFound) throw std::invalid_argument("Normal sample not found in the input BAM file.");
}

// ---------------------------------------------------------------------------
// Pileup
// ---------------------------------------------------------------------------

Algo::Engine* TNcnv::createEngine(WalkerContext* context, int) { return new Engine(context, this); }

TNcnv::Engine::Engine(WalkerContext* context, TNcnv* algo) : Algo::Engine(context, algo), owner_(algo) {}

// cursor_ moves only forward within a contig, so a new shard, which may begin elsewhere, has to
// start from 0. Clearing contig_ makes process() look its targets up again.
void TNcnv::Engine::beginShard() {
  Algo::Engine::beginShard();
  cursor_ = 0;
  contig_.clear();
}

// A two-sided binomial test of k, the largest base count, against equal shares of n. With n = 20
// and a threshold of 0.05, k = 14 gives 2 * P(X <= 6) = 0.115 and passes, while k = 15 gives 2 *
// P(X <= 5) = 0.041 and fails.
bool isHeterozygousSite(int32_t n, int32_t k, double pThresh) {
  // One base only, or no bases at all, cannot be heterozygous. k can exceed n because the caller
  // takes the maximum over N as well, while n leaves N out.
  if (k == n || k == 0 || k > n) return false;
  const boost::math::binomial_distribution<double> d(double(n), 0.5);
  return 2 * boost::math::cdf(d, double(n - k)) > pThresh;
}

// Returns 0 and 0 when a site is rejected, which callers read as no site. For 12 A, 8 G and 1 N
// over reference A, the depth is 21, n is 20 and k is 12; the test passes at 0.05 and the result
// is ref 12, alt 8.
void hetSiteCounts(const int32_t* counts, char refBase, int32_t minRawReads, double pThresh, bool test, int32_t& ref,
                   int32_t& alt) {
  ref = alt = 0;
  const int32_t n = counts[0] + counts[1] + counts[2] + counts[3];
  // N bases count towards the depth here but not towards n, so they can help a site reach the
  // minimum without entering ref or alt.
  if (n + counts[4] < minRawReads) return;
  const int32_t r = counts[baseCodeTable.code[uint8_t(refBase)]];
  const int32_t k = *std::max_element(counts, counts + 5);
  if (!test || isHeterozygousSite(n, k, pThresh)) {
    ref = r;
    alt = n - r;
  }
}

bool TNcnv::Engine::isHeterozygous(int32_t n, int32_t k) const { return isHeterozygousSite(n, k, owner_->pThresh); }

void TNcnv::Engine::siteCounts(const int32_t* counts, char refBase, int32_t& ref, int32_t& alt, bool test) const {
  hetSiteCounts(counts, refBase, owner_->minRawReads, owner_->pThresh, test, ref, alt);
}

void TNcnv::Engine::process(uint32_t b, uint32_t e) {
  // Set before the early returns, so that a region with no reference bases or no targets is still
  // marked as passed.
  regionBegin = e;
  if (owner_->noInputs) return;
  int32_t n;
  {
    static ProfileCounter* pc = get_profile_counter("fetch_ref");
    ProfileTimer t(pc);
    reference_.resize(e - b);
    n = context->reference->fetch(context->shard.contig, b, e, reference_.data());
  }
  if (n <= 0) return;
  // The fetch may deliver fewer bases than were asked for; everything below stops at end, where
  // reference_ still holds fetched bases.
  const uint32_t end = b + uint32_t(n);
  reads_.clear();
  context->reads->getReads(b, end, 0xD04, reads_);
  const char* contig = context->shard.contig;
  // The lookup runs only when the contig changes. contigTargets_ points into the owner's
  // targetMap, which therefore must not change while engines run.
  if (contig_.empty() || contig_ != contig) {
    auto it = owner_->targetMap.find(contig);
    contigTargets_ = it == owner_->targetMap.end() ? nullptr : &it->second;
    contig_ = contig;
    cursor_ = 0;
  }
  if (!contigTargets_ || contigTargets_->empty()) return;
  const std::vector<TargetInterval>& targets = *contigTargets_;
  bool any = false;
  {
    static ProfileCounter* pc = get_profile_counter("initial_location");
    ProfileTimer t(pc);
    // One byte per position of the region, set where a target covers it; the counting and
    // reporting loops skip the rest.
    marked_.assign(size_t(n), 0);
    // The scan resumes at the last target that overlapped, not after it, because that target may
    // reach into the next region. Stopping at the first target that begins at or past end needs
    // targets sorted by begin, and the cursor needs regions in ascending order.
    for (size_t i = cursor_; i < targets.size(); ++i) {
      const TargetInterval& g = targets[i];
      if (g.begin >= end) break;
      // Once the last target has been reached, later regions examine that one alone instead of
      // walking the list again.
      if (i + 1 == targets.size()) cursor_ = i;
      if (g.begin < end && b < g.end) {
        cursor_ = i;
        for (uint32_t p = std::max(g.begin, b); p < std::min(g.end, end); ++p) marked_[p - b] = 1;
        any = true;
      }
    }
  }
  if (!any) return;
  // Five counters per position, in the order A, C, G, T, N: a G at offset 3 goes to index 3 * 5 +
  // 2 = 17.
  tumorCounts_.assign(size_t(n) * 5, 0);
  normalCounts_.assign(size_t(n) * 5, 0);
  {
    static ProfileCounter* pc = get_profile_counter("find_interval");
    ProfileTimer t(pc);
    const std::vector<uint8_t>& role = owner_->sampleRole;
    for (Read* r : reads_) {
      if (r->len == 0 || r->pos == r->end) continue;
      // A read without a usable read group cannot be assigned to the tumor or the normal, so it is
      // left out.
      if (!r->readGroup || r->readGroup->sampleIndex < 0 || size_t(r->readGroup->sampleIndex) >= role.size())
        continue;
      const uint8_t who = role[size_t(r->readGroup->sampleIndex)];
      if (who == 0 || r->mapq < owner_->minMapQual) continue;
      int32_t* counts = who == 1 ? normalCounts_.data() : tumorCounts_.data();
      const char* bases = r->getBases();
      const uint8_t* quals = r->getQuals();
      CigarBlock blk;
      r->initBlocks(blk, b, end, CIGAR_KIND_MATCH);
      while (r->nextBlock(blk)) {
        // The block is clipped to the region, since j indexes arrays of n positions. The casts
        // keep the comparison signed.
        for (int32_t p = std::max<int32_t>(blk.refBegin, int32_t(b)); p < std::min<int32_t>(blk.refEnd, int32_t(end));
             ++p) {
          const size_t j = size_t(p) - b;
          if (!marked_[j]) continue;
          // Converts a reference position to an offset in the read: in a block starting at
          // reference 1000 and read base 5, position 1003 is read base 8.
          const int32_t q = p - blk.refBegin + blk.readBegin;
          if (quals[q] >= owner_->minBaseQual) counts[j * 5 + baseCodeTable.code[uint8_t(bases[q])]]++;
        }
      }
    }
  }
  for (size_t j = 0; j < size_t(n); ++j) {
    if (!marked_[j]) continue;
    int32_t ref, alt;
    // The normal alone decides whether a site is kept.
    siteCounts(&normalCounts_[j * 5], reference_[j], ref, alt, true);
    if (ref == 0 && alt == 0) continue;
    normalSites_.push_back({contig_, b + uint32_t(j), ref, alt});
    // The tumor is checked for depth only, not for heterozygosity, so a site with skewed counts
    // such as 28 to 2 is kept. A site too shallow in the tumor still stays in the normal list, so
    // the two lists can differ in length.
    siteCounts(&tumorCounts_[j * 5], reference_[j], ref, alt, false);
    if (ref != 0 || alt != 0) tumorSites_.push_back({contig_, b + uint32_t(j), ref, alt});
  }
}

// Swapping hands the sites over without copying and leaves the engine empty for its next shard.
// The caller owns the returned object; merge() frees it.
Algo::Result* TNcnv::Engine::takeResult() {
  auto* r = new Result;
  if (!owner_->noInputs) {
    r->tumor.swap(tumorSites_);
    r->normal.swap(normalSites_);
  }
  tumorSites_.clear();
  normalSites_.clear();
  return r;
}

void TNcnv::merge(const Shard&, Algo::Result* result) {
  // Ownership is taken before the early return, so the result is freed in a run without reads as
  // well. Sites are appended in the order in which merge() is called.
  std::unique_ptr<Result> r(static_cast<Result*>(result));
  if (noInputs) return;
  normalSites_.insert(normalSites_.end(), r->normal.begin(), r->normal.end());
  tumorSites_.insert(tumorSites_.end(), r->tumor.begin(), r->tumor.end());
}

// ---------------------------------------------------------------------------
// Finishing
// ---------------------------------------------------------------------------

void TNcnv::writeHetFile(const outputs::Output& output, const std::vector<HetRecord>& sites, bool normal) const {
  const char* which = normal ? "normal" : "tumor";
  const std::string& path = output.path();
  FILE* f = output.open_stream("w");
  if (!f) throw std::invalid_argument(std::string("Failed to create ") + which + " pileup output file " + path);
  // The first failure's reason (a full disk, a closed stream) is the one
  // reported; a failing close sets its own.
  int err = 0;
  // Only the normal file gets a title line; for the tumor, ok starts out true with nothing
  // written.
  bool ok = !normal || std::fputs("CONTIG\tPOSITION\tREF_COUNT\tALT_COUNT\n", f) >= 0;
  // Positions are held from 0 and written from 1, so 999 appears as 1000.
  for (size_t i = 0; ok && i < sites.size(); ++i)
    ok = std::fprintf(f, "%s\t%u\t%d\t%d\n", sites[i].contig.c_str(), sites[i].position + 1, sites[i].refCount,
                      sites[i].altCount) > 0;
  // errno is saved at once, because later library calls may overwrite it.
  if (!ok) err = errno;
  if (ok && std::ferror(f) != 0) {
    ok = false;
    err = EIO;
  }
  // Cleared so that a failing close cannot report a stale reason. The close runs even after a
  // failed write, and its own failure matters because buffered lines may reach the disk only then.
  errno = 0;
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    // A partly written file is removed, so a failed run does not leave a short list that looks
    // complete.
    output.remove();
    throw std::runtime_error(std::string("Failed to write ") + which + " pileup output file " + path + ": " +
                             std::strerror(err ? err : EIO));
  }
}

void TNcnv::finish() {
  if (!noInputs) {
    writeHetFile(normalHetOutput_, normalSites_, true);
    writeHetFile(tumorHetOutput_, tumorSites_, false);
  }
  // The no_merge_neutral option skips this step and passes the segments to the model as they were
  // read.
  if (!keepNeutral_) segments_->mergeNeutralNeighbours();
  model();
}

void TNcnv::model() {
  const bool debug = tncnv_debug_level != 0;
  // Only the tumor's sites enter the model; the normal's have served to choose them and are
  // otherwise just written out.
  af_.inputSites = tumorSites_;
  af_.groupSitesByContig();
  af_.prepare();
  if (debug) std::fputs("Performing SNP segmentation.\n", stderr);
  {
    ProfileTimer t(get_profile_counter("snp_segmentation"));
    af_.segmentSnps(maxSnpIter_);
  }
  if (debug) {
    std::fprintf(stderr, "Number of SNP segments: %u.\n", unsigned(af_.snpSegments->segments.size()));
    std::fputs("Merging SNP and CNV segments.\n", stderr);
  }
  // Joins the breakpoints from the allele counts with those from coverage. Bounds are refreshed on
  // every joint segment before small ones are merged using minSnpWidth_.
  std::vector<JointSegment> joint = unionSegments(af_, segments_.get());
  for (JointSegment& s : joint) s.updateBounds();
  std::vector<JointSegment> initial = mergeSmallSegments(af_, joint, minSnpWidth_);
  if (debug) {
    std::fprintf(stderr, "Number of segments after initial merging: %u.\n", unsigned(initial.size()));
    std::fputs("Starts merging neighboring similar segments.\n", stderr);
  }
  // This timer runs to the end of the function, so it covers the fits, the merging and the writing
  // of results.
  ProfileTimer modelling(get_profile_counter("acnv_modelling"));
  // The modeller is given a pointer to af_, which as a member outlives it. The counts go in as
  // samples then burn-in, copy ratio before allele fraction.
  ACNVModeller modeller(&af_, initial, numCopyRatioSamples_, numCopyRatioBurnIn_, numAlleleFractionSamples_,
                        numAlleleFractionBurnIn_);
  modeller.fit();
  // Merges until a pass changes nothing or the limit is reached, then fits once more so the
  // results describe the final segments. With refits every 2 passes and counts 40 to 30, 30 to 28,
  // 28 to 28, there is a fit after pass 2 and a final one after pass 3. A limit below 1 skips
  // merging and keeps the first fit.
  for (int i = 1; segmentMergingIter_ >= 1; ++i) {
    const size_t before = modeller.segmentCount();
    modeller.mergeSimilarSegments(copyRatioThresh_, alleleFractionThresh_);
    const size_t after = modeller.segmentCount();
    if (debug)
      std::fprintf(stderr, "Iteration %d: before merging: %u segments, after merging: %u segments.\n", i,
                   unsigned(before), unsigned(after));
    if (after == before) {
      if (debug) std::fputs("Number of segments have converged. \nPerforming final model fitting.\n", stderr);
      modeller.fit();
      break;
    }
    if (i == segmentMergingIter_) {
      if (debug) std::fputs("Performing final model fitting.\n", stderr);
      modeller.fit();
      break;
    }
    // Zero turns the interim fits off, and testing for it first also avoids a division by zero in
    // the remainder.
    if (resampleAfterIterations_ != 0 && i % resampleAfterIterations_ == 0) modeller.fit();
  }
  modeller.writeResults(output_, tumorSample);
}
