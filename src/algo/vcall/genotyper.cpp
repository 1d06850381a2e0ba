/*
 * Calls SNPs and indels over genome windows and writes them as VCF, or merges partial outputs
 * instead. The Genotyper constructor parses and checks the options, opens the inputs and builds
 * the likelihood table that its engines read through a pointer. Engine::process handles one
 * window: it fetches reference, dbSNP lines and reads, sums per-base rows into pileup_, then walks
 * the positions and calls. pileup_, positionCounts_, alleles_ and sampleLikelihoods_ are reused,
 * so resetPileup must run before reads are added, and callSnp refills the last two at every site.
 */
#include "algo/annotator/annotation_context.h"
#include "readdata/index/genome_index.h"
#include "algo/vcall/genotyper.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <strings.h>

#include "base/error_format.h"
#include "base/option_set.h"
#include "base/strfmt.h"
#include "base/profile.h"
#include "readdata/bam/merged_header.h"
#include "readdata/reads/cigar_blocks.h"
#include "readdata/reads/mate_pairs.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"
#include "readdata/ref/fasta.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_fit.h"
#include "readdata/vcf/vcf_line.h"

namespace {

const OptionSet::Option kGenotyperOptions[] = {
    {"annotation", required_argument, 0, "Annotations to include, or exclude using '!' prefix"},
    {"dbsnp", required_argument, 'd', "dbSNP file", OptionSet::kIndexedInput},
    {"var_type", required_argument, 0, "Variant type to call: snp, indel or both (default: snp)"},
    {"call_conf", required_argument, 0, "Call confidence level (default: 30)"},
    {"emit_conf", required_argument, 0, "Emit confidence level (default: 30)"},
    {"emit_mode", required_argument, 0, "Emit mode: variant, confident or all (default: variant)"},
    {"min_base_qual", required_argument, 0, "Minimum base quality to consider (default: 17)"},
    {"ploidy", required_argument, 0, "Sample ploidy (default: 2)"},
    {"given", required_argument, 0, "Call only the variants given in a vcf file", OptionSet::kIndexedInput},
    {"merge", no_argument, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// Whole-text decimal integer; false for anything else (empty, trailing
// text, out of the long range).
bool decimal(const char* text, long& out) {
  if (!text || !*text) return false;
  char* end = nullptr;
  errno = 0;
  out = std::strtol(text, &end, 10);
  return errno == 0 && end && *end == 0;
}

// The reads of a window: every read overlapping it except unmapped,
// secondary, QC-failed and duplicate ones.
constexpr uint32_t kFixedExclusions = 0x4 | 0x100 | 0x200 | 0x400;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Appends an allele unless one with the same length and bytes is there. The order of first
// appearance is kept, and callSnp numbers its genotypes by it.
void addAllele(std::vector<Allele>& alleles, const Allele& a) {
  for (const Allele& x : alleles)
    if (x.length == a.length && std::memcmp(x.bases, a.bases, size_t(a.length)) == 0) return;
  alleles.push_back(a);
}

TemplateAlgoBuilder<Genotyper> g_genotyperBuilder("Genotyper", "Genotyper", kGenotyperOptions);

}  // namespace

// ------------------------------------------------------------------ Genotyper

Genotyper::Genotyper(DriverContext* ctx, int argc, char** argv) : VariantCallAlgo(ctx, argv[0]) {
  setCommandLine(argc, argv);
  OptionSet set;
  set.addAll(kGenotyperOptions);
  if (ctx->mode == kModeHelp) {
    printUsage(kUsageReadsAndReference, "[algo_options] output.vcf[.gz]", &set);
    return;
  }
  auto fail = [&](const std::string& text) { throw std::invalid_argument(name + ": " + text); };
  std::vector<std::string> annotations;
  std::string givenPath;
  bool mergeMode = false;
  int idx = 0, c;
  while ((c = set.parse(argc, argv, &idx)) != -1) {
    std::string opt;
    if (c == 'd') opt = "dbsnp";
    else if (c == 0) opt = set.options()[size_t(idx)].name;
    else fail("unknown option");
    const char* arg = optarg;
    if (opt == "annotation") {
      splitAnnotationList(arg, annotations);
    } else if (opt == "dbsnp") {
      dbsnpPath = arg;
    } else if (opt == "var_type") {
      // Names are matched without regard to case; other text is read as a number, the bit mask
      // itself. atoi gives 0 for non-numeric text, which the range check after the merge branch
      // rejects.
      if (strcasecmp(arg, "SNP") == 0) param.varType = 1;
      else if (strcasecmp(arg, "INDEL") == 0) param.varType = 2;
      else if (strcasecmp(arg, "BOTH") == 0) param.varType = 3;
      else param.varType = int32_t(std::atoi(arg));
    } else if (opt == "call_conf") {
      callConf = std::strtod(arg, nullptr);
    } else if (opt == "emit_conf") {
      emitConf = std::strtod(arg, nullptr);
    } else if (opt == "emit_mode") {
      if (strcasecmp(arg, "variant") == 0) emitMode = kEmitVariant;
      else if (strcasecmp(arg, "confident") == 0) emitMode = kEmitConfident;
      else if (strcasecmp(arg, "all") == 0) emitMode = kEmitAll;
      else fail(std::string("unknown emit mode ") + arg);
    } else if (opt == "min_base_qual") {
      long v = 0;
      if (!decimal(arg, v) || v < 0 || v > 255) fail(std::string("invalid min_base_qual ") + arg);
      param.minBaseQual = int32_t(v);
    } else if (opt == "ploidy") {
      long v = 0;
      // The per-base rows cover every genotype over four alleles: keep the
      // ploidy where that count stays modest.
      if (!decimal(arg, v) || v < 1 || v > 64) fail(std::string("invalid ploidy ") + arg);
      param.ploidy = int32_t(v);
    } else if (opt == "given") {
      givenPath = arg;
    } else if (opt == "merge") {
      mergeMode = true;
    }
  }
  if (optind >= argc) fail("missing output file");
  if (!mergeMode && argc - optind > 1) fail("extra argument after output");
  outputPath = argv[optind];
  // Merging needs neither reference nor reads, so it leaves before those checks and before the
  // table is built. The first positional argument is the output, the rest are partial files.
  if (mergeMode) {
    if (ctx->mode != kModeNonTraversal) fail("--merge must not have input reference or bam files");
    if (argc - optind < 2) fail("no partial files for merge");
    claimOutput(outputPath, qv::format(ERRFMT("%s: Failed to open output file %s\n"), name.c_str(), outputPath.c_str()));
    claimIndex(outputPath, vcf_index_path(outputPath));
    modeMask = 1 << kModeNonTraversal;
    mergePartialFiles(argc - optind - 1, argv + optind + 1);
    return;
  }
  if (!ctx->reference) fail(ctx->reads ? "missing reference" : "missing reference and bam input");
  if (!ctx->reads) fail("missing bam input");
  if (param.varType <= 0 || param.varType > 3) fail("invalid variant type");
  claimInput(dbsnpPath, true);
  claimInput(givenPath, true);
  claimOutput(outputPath, qv::format(ERRFMT("%s: Failed to open output file %s\n"), name.c_str(), outputPath.c_str()));
  claimIndex(outputPath, vcf_index_path(outputPath));
  openDbsnp();
  if (!givenPath.empty()) {
    given = std::make_unique<VCFCache>(givenPath.c_str());
    std::vector<Contig> contigs;
    ContigMap map;
    ctx->reference->getContigs(contigs, map);
    if (!given->checkContigs(contigs, map, false))
      fail("contigs in vcf " + givenPath + " are not compatible with the reference");
    requireContigInReference(ctx->reference, *given, name);
    // The sites are read along the whole genome.
    given->setThreads(ctx->pool);
  }
  if (!annotations.empty()) parseAnnotations(annotations);
  varTypeMask = param.varType;
  pairHmm = PairHMM::makeIndelModel(45, 10);
  // Has to follow option parsing, since ploidy sets the shape of the rows. Engines keep a pointer
  // to baseTable and must not outlive this object.
  init_lookup(baseTable, param);
}

Genotyper::~Genotyper() = default;

Algo::Engine* Genotyper::createEngine(WalkerContext* ctx, int) { return new Engine(ctx, this); }

// ------------------------------------------------------------------ Engine

Genotyper::Engine::Engine(WalkerContext* ctx, Genotyper* a)
    : VariantCallAlgo::Engine(ctx, a),
      Param(a->param),
      table_(&a->baseTable),
      pairHmm_(a->pairHmm.get()),
      // Mates on another contig and reads with an unknown mapping quality.
      readFlagMask_((1u << 16) | (1u << 18)),
      nSamples_(int32_t(a->header.samples.size())),
      genotypeIndex4_(3, 0) {
  sampleLikelihoods_.resize(size_t(nSamples_));
  for (GenotypeLikelihoods& g : sampleLikelihoods_) g.ploidy = ploidy;
}

Genotyper::Engine::~Engine() = default;

// Also true outside the fetched stretch, which is tested first so that the buffer index holds.
// Lower-case and ambiguous reference letters have code 4 and count as N too.
bool Genotyper::Engine::refIsN(uint32_t i) const {
  return i < refStart || i >= refEnd || kBaseCodes[uint8_t(referenceBuffer[i - refStart])] > 3;
}

// Lays the pileup out by sample, then position, then genotype, so a row starts at (sample * length
// + position) * genotypeCount. The vectors only grow; just the part this window uses is zeroed,
// and hasData depends on that to tell untouched rows.
void Genotyper::Engine::resetPileup(uint32_t length) {
  const size_t n = size_t(nSamples_) * length * size_t(table_->genotypeCount);
  if (pileup_.size() < n) pileup_.resize(n);
  std::fill(pileup_.begin(), pileup_.begin() + ptrdiff_t(n), 0.0);
  if (positionCounts_.size() < length) positionCounts_.resize(length);
  std::fill(positionCounts_.begin(), positionCounts_.begin() + length, PositionCount{});
  pileupWidth_ = length;
}

// Depth counts the base before the filters, so a site can have depth and still no likelihoods. The
// effective quality is the lower of mapping and base quality: a base of 30 in a read of 15 counts
// as 15 and is dropped at a minimum of 17.
void Genotyper::Engine::addAlignedBase(int32_t sample, uint32_t i, uint32_t start, const Read& read, int32_t off) {
  const uint32_t k = i - start;
  ++positionCounts_[k].depth;
  const uint8_t b = kBaseCodes[uint8_t(read.bases[off])];
  const int q = std::min<int>(read.mapq, read.quals[off]);
  if (b < 4 && q >= minBaseQual) {
    double* acc = pileup_.data() + (size_t(sample) * pileupWidth_ + k) * size_t(table_->genotypeCount);
    addLikelihoods(acc, table_->single(q, b), table_->genotypeCount);
  }
}

// Adds one read on its own, not as half of a pair. Blocks are cut to the clipped range, but read
// offsets are measured from the uncut block start: with refBegin 100 and readBegin 5, position 103
// is read offset 8.
void Genotyper::Engine::addRead(Read* read, uint32_t start, uint32_t end) {
  const int32_t sample = readSampleIndex(read);
  if (sample < 0 || sample >= nSamples_) return;
  uint32_t lo = start, hi = end;
  clipToFragment(*read, lo, hi);
  if (lo >= hi) return;
  read->getBases();
  CigarBlock b;
  read->initBlocks(b, lo, hi, CIGAR_KIND_MATCH | CIGAR_KIND_DEL);
  while (read->nextBlock(b)) {
    const uint32_t s = std::max<uint32_t>(uint32_t(b.refBegin), lo), e = std::min<uint32_t>(uint32_t(b.refEnd), hi);
    if (b.kind == CIGAR_KIND_MATCH) {
      for (uint32_t i = s; i < e; ++i)
        if (!refIsN(i)) addAlignedBase(sample, i, start, *read, b.readBegin + int32_t(i - uint32_t(b.refBegin)));
    } else {
      for (uint32_t i = s; i < e; ++i)
        if (!refIsN(i)) ++positionCounts_[i - start].deletions;
    }
  }
}

void Genotyper::Engine::addReads(const std::vector<Read*>& reads, uint32_t start, uint32_t end) {
  pileupStart_ = start;
  for (Read* r : reads) addRead(r, start, end);
}

// Mates sit next to each other, at 2i and 2i + 1; a last element without a partner is ignored.
void Genotyper::Engine::addMatePairs(const std::vector<Read*>& pairs, uint32_t start, uint32_t end) {
  pileupStart_ = start;
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) addPair(pairs[i], pairs[i + 1], start, end);
}

// Adds two overlapping mates of one fragment. Each mate is mapped to read offsets over the union
// of both clipped ranges, then the union is walked once: where both show a known base they share
// one joint row, elsewhere single rows apply. The sample is taken from a alone.
void Genotyper::Engine::addPair(Read* a, Read* b, uint32_t start, uint32_t end) {
  const int32_t sample = readSampleIndex(a);
  if (sample < 0 || sample >= nSamples_) return;
  uint32_t loA = start, hiA = end, loB = start, hiB = end;
  clipToFragment(*a, loA, hiA);
  clipToFragment(*b, loB, hiB);
  const uint32_t lo = std::min(loA, loB), hi = std::max(hiA, hiB);
  if (lo >= hi) return;
  // Per position of the union: the read offset of an aligned base, -2 for a
  // deleted base, -1 for none.
  const size_t width = hi - lo;
  pairScratch_.resize(2 * width);
  int32_t* at[2] = {pairScratch_.data(), pairScratch_.data() + width};
  Read* rs[2] = {a, b};
  const uint32_t los[2] = {loA, loB}, his[2] = {hiA, hiB};
  for (int r = 0; r < 2; ++r) {
    // resize keeps old contents, so the fill comes before the skip: a mate with an empty range
    // must read as -1 throughout and not as the previous pair.
    std::fill(at[r], at[r] + width, -1);
    if (los[r] >= his[r]) continue;
    rs[r]->getBases();
    CigarBlock blk;
    rs[r]->initBlocks(blk, los[r], his[r], CIGAR_KIND_MATCH | CIGAR_KIND_DEL);
    while (rs[r]->nextBlock(blk)) {
      const uint32_t s = std::max<uint32_t>(uint32_t(blk.refBegin), los[r]);
      const uint32_t e = std::min<uint32_t>(uint32_t(blk.refEnd), his[r]);
      for (uint32_t i = s; i < e; ++i)
        at[r][i - lo] = blk.kind == CIGAR_KIND_MATCH ? blk.readBegin + int32_t(i - uint32_t(blk.refBegin)) : -2;
    }
  }
  const int32_t n = table_->genotypeCount;
  for (uint32_t i = lo; i < hi; ++i) {
    if (refIsN(i)) continue;
    const int32_t oa = at[0][i - lo], ob = at[1][i - lo];
    PositionCount& pc = positionCounts_[i - start];
    // Counts go per read, not per fragment: a position both mates delete adds 2, just as two
    // aligned bases add 2 to depth.
    if (oa == -2) ++pc.deletions;
    if (ob == -2) ++pc.deletions;
    if (oa >= 0 && ob >= 0) {
      pc.depth += 2;
      const uint8_t ba = kBaseCodes[uint8_t(a->bases[oa])], bb = kBaseCodes[uint8_t(b->bases[ob])];
      int qa = std::min<int>(a->mapq, a->quals[oa]), qb = std::min<int>(b->mapq, b->quals[ob]);
      double* acc = pileup_.data() + (size_t(sample) * pileupWidth_ + (i - start)) * size_t(n);
      if (ba < 4 && bb < 4) {
        // Below the minimum the quality becomes 0, for which the joint row leaves that mate out:
        // 30 and 10 at a minimum of 17 look up pair(30, 0).
        if (qa < minBaseQual) qa = 0;
        if (qb < minBaseQual) qb = 0;
        addLikelihoods(acc, table_->pair(qa, qb, ba, bb), n);
      } else if (ba < 4 && qa >= minBaseQual) {
        addLikelihoods(acc, table_->single(qa, ba), n);
      } else if (bb < 4 && qb >= minBaseQual) {
        addLikelihoods(acc, table_->single(qb, bb), n);
      }
    } else if (oa >= 0) {
      addAlignedBase(sample, i, start, *a, oa);
    } else if (ob >= 0) {
      addAlignedBase(sample, i, start, *b, ob);
    }
  }
}

// A row is all 0 after resetPileup, and added rows hold log10 probabilities, so a non-zero value
// shows that a usable base was added. Depth cannot stand in for this, as it also counts filtered
// bases.
bool Genotyper::Engine::hasData(int32_t sample, uint32_t offset) const {
  const double* row = pileupRow(sample, offset);
  for (int32_t i = 0; i < table_->genotypeCount; ++i)
    if (row[i] != 0) return true;
  return false;
}

// Subtracts m, then rounds: -1.26 with m = 0 becomes 12.6, then 13, then -1.3. The best genotype
// ends at 0 only if m is the largest value.
void Genotyper::Engine::roundLikelihoods(GenotypeLikelihoods& g, double m) const {
  // Steps of 0.1 in log10, rounded half away from zero, best genotype at 0.
  for (double& v : g.likelihoods) v = std::round((v - m) * -10.0) * -0.1;
}

// Writes a site without genotype data: every sample's likelihoods are emptied and the quality is
// NaN. The alternates are copied because they arrive by const reference, in some calls as alleles_
// itself.
void Genotyper::Engine::writeEmpty(uint32_t p, const Allele& ref, const std::vector<Allele>& alts,
                                   const std::vector<Read*>* reads) {
  for (GenotypeLikelihoods& g : sampleLikelihoods_) g.likelihoods.clear();
  std::vector<Allele> a = alts;
  outputVariant(p, ref, a, sampleLikelihoods_, reads, kNaN, nullptr, nullptr);
}

void Genotyper::Engine::process(uint32_t start, uint32_t end) {
  static ProfileCounter* pcFetchRef = get_profile_counter("fetch_ref");
  static ProfileCounter* pcFetchDb = get_profile_counter("fetch_db");
  static ProfileCounter* pcFetch = get_profile_counter("fetch");
  static ProfileCounter* pcIndel = get_profile_counter("calc_indel");
  static ProfileCounter* pcOverlaps = get_profile_counter("find_overlaps");
  static ProfileCounter* pcSnp = get_profile_counter("calc_snp");
  static ProfileCounter* pcVariant = get_profile_counter("variant");
  // No read is kept across windows.
  regionBegin = end;
  const bool snpOn = (varType & 1) != 0, indelOn = (varType & 2) != 0;
  givenSnps.clear();
  givenNoAllele.clear();
  indelCandidates.clear();
  if (given && !loadGivenAlleles(start, end)) return;
  {
    ProfileTimer timer(pcFetchRef);
    // Indel calling gets 200 more reference bases on both sides. The test on start keeps the
    // unsigned subtraction from wrapping: 150 gives 0, 1000 gives 800.
    refStart = indelOn ? (start > 200 ? start - 200 : 0) : start;
    const uint32_t want = indelOn ? end + 200 : end;
    referenceBuffer.resize(want - refStart);
    const int32_t n = context->reference->fetch(context->shard.contig, refStart, want, referenceBuffer.data());
    if (n <= 0) return;
    // A short fetch trims the window: with refStart 800 and 100 bases, refEnd is 900, and a start
    // of 1000 then leaves through the check below.
    refEnd = refStart + uint32_t(n);
    end = std::min(end, refEnd);
  }
  if (start >= end) return;
  resetPileup(end - start);
  pileupStart_ = start;
  if (dbsnp) {
    ProfileTimer timer(pcFetchDb);
    dbsnpLines.clear();
    dbsnp->fetch(start, end);
    dbsnp->getRecords(start, end, dbsnpLines);
  }
  {
    ProfileTimer timer(pcFetch);
    reads_.clear();
    context->reads->getReads(start, end, kFixedExclusions | readFlagMask_, reads_);
  }
  if (reads_.empty() && emitMode != kEmitAll) return;
  if (indelOn && !given) {
    ProfileTimer timer(pcIndel);
    findIndelCandidates(reads_, start, end);
  }
  if (snpOn && (!given || !givenSnps.empty())) {
    // Joint mate rows exist for ploidy 2 only; at other ploidies overlapping mates are added as
    // separate reads.
    if (ploidy == 2) {
      {
        ProfileTimer timer(pcOverlaps);
        // The mates are pulled out of a copy, because callSnp and callIndel still take the full
        // reads_.
        singles_ = reads_;
        pairs_.clear();
        extractOverlappingMates(singles_, pairs_);
      }
      ProfileTimer timer(pcSnp);
      addReads(singles_, start, end);
      addMatePairs(pairs_, start, end);
    } else {
      ProfileTimer timer(pcSnp);
      addReads(reads_, start, end);
    }
  }
  ProfileTimer timer(pcVariant);
  for (uint32_t p = start; p < end; ++p) {
    if (given && givenNoAllele.count(p)) {
      if (emitMode == kEmitAll) writeEmpty(p, Allele{&referenceBuffer[p - refStart], 1, 0}, {}, &reads_);
      continue;
    }
    if (snpOn && !refIsN(p)) {
      auto g = given ? givenSnps.find(p) : givenSnps.end();
      if (!given || g != givenSnps.end()) {
        const PositionCount& pc = positionCounts_[p - start];
        // Deletions may make up at most 5% of the reads counted here: depth 20 with 1 deletion
        // passes (1.05 >= 1), depth 18 with 1 does not (0.95 < 1). Emitting all sites without a
        // given file skips this test.
        if ((emitMode == kEmitAll && !given) ||
            (pc.depth > 0 && 0.05 * double(pc.depth + pc.deletions) >= double(pc.deletions))) {
          callSnp(p, start, end, reads_);
        } else if (emitMode == kEmitAll && given) {
          alleles_.clear();
          for (const AllelePair& a : g->second) addAllele(alleles_, Allele{a.alt.data(), 1, 0});
          writeEmpty(p, Allele{&referenceBuffer[p - refStart], 1, 0}, alleles_, &reads_);
        }
      }
    }
    if (indelOn && indelCandidates.count(p)) callIndel(p, start, end, reads_);
  }
  reads_.clear();
}

// Calls one SNP site in three steps: choose alternates, cut each sample's row down to genotypes
// over those alleles, then score and write. Between the first two steps likelihoods[0] carries the
// value to subtract, and an empty vector marks a sample without data.
void Genotyper::Engine::callSnp(uint32_t p, uint32_t start, uint32_t, const std::vector<Read*>& reads) {
  const uint32_t off = p - start;
  const int r = kBaseCodes[uint8_t(referenceBuffer[p - refStart])];
  const Allele refAllele{&referenceBuffer[p - refStart], 1, 0};
  // The count without padding: a padding value of 0 would beat the negative log likelihoods in the
  // search for the best genotype.
  const int32_t gc = fourAlleleGenotypes(ploidy);
  alleles_.clear();
  bool anyData = false;
  if (given) {
    for (const AllelePair& a : givenSnps[p]) {
      const int b = kBaseCodes[uint8_t(a.alt[0])];
      // An ALT equal to the reference base here has nothing to genotype.
      if (b < 4 && b != r) addAllele(alleles_, Allele{kAcgtLetters + b, 1, 0});
    }
    for (int32_t s = 0; s < nSamples_; ++s) {
      GenotypeLikelihoods& g = sampleLikelihoods_[size_t(s)];
      g.likelihoods.clear();
      if (hasData(s, off)) {
        // A placeholder that marks the sample as having data; the true maximum is taken once the
        // row is cut down.
        g.likelihoods.push_back(0);
        anyData = true;
      }
    }
    if (!anyData || alleles_.empty()) {
      if (emitMode == kEmitAll) writeEmpty(p, refAllele, alleles_, &reads);
      return;
    }
  } else {
    for (int32_t s = 0; s < nSamples_; ++s) {
      GenotypeLikelihoods& g = sampleLikelihoods_[size_t(s)];
      g.likelihoods.clear();
      if (!hasData(s, off)) continue;
      anyData = true;
      const double* row = pileupRow(s, off);
      double best;
      if (ploidy == 2) {
        // Starts from homozygous reference, and only a strictly larger value replaces it, so a tie
        // with the reference adds no alternate. G has code 2 and begins at 2 * 3 / 2 + 2 = 5.
        int bi = r * (r + 1) / 2 + r;
        best = row[bi];
        for (int i = 0; i < 10; ++i)
          if (row[i] > best) best = row[i], bi = i;
        // Turns the index back into allele codes x <= y: for 7, y climbs to 3, since 3 * 4 / 2 = 6
        // <= 7 < 10, and x = 7 - 6 = 1, which is C/T.
        int y = 0;
        while ((y + 1) * (y + 2) / 2 <= bi) ++y;
        const int x = bi - y * (y + 1) / 2;
        if (x != r) addAllele(alleles_, Allele{kAcgtLetters + x, 1, 0});
        if (y != x && y != r) addAllele(alleles_, Allele{kAcgtLetters + y, 1, 0});
      } else if (ploidy == 1) {
        int bi = r;
        best = row[r];
        for (int i = 0; i < 4; ++i)
          if (row[i] > best) best = row[i], bi = i;
        if (bi != r) addAllele(alleles_, Allele{kAcgtLetters + bi, 1, 0});
      } else {
        best = -std::numeric_limits<double>::infinity();
        int bi = 0;
        for (int i = 0; i < gc; ++i)
          if (row[i] > best) best = row[i], bi = i;
        GenotypeIndex gi(3, ploidy);
        // GenotypeIndex walks in the order in which init_lookup laid out the row, so bi steps from
        // the start reach the copies of the best genotype.
        for (int i = 0; i < bi; ++i) gi.next();
        for (int b = 0; b < 4; ++b)
          if (b != r && gi.counts[size_t(b)] > 0) addAllele(alleles_, Allele{kAcgtLetters + b, 1, 0});
      }
      if (!std::isnan(best)) g.likelihoods.push_back(best);
    }
    // With no alternate in any sample's best genotype, variant mode has nothing to report; the
    // other modes go on to score the reference if some sample has data.
    if (alleles_.empty()) {
      if (emitMode == kEmitVariant) return;
      if (!anyData) {
        if (emitMode == kEmitAll) writeEmpty(p, refAllele, {}, &reads);
        return;
      }
      // A stand-by alternate so that the allele-count model can weigh the
      // reference call.
      alleles_.push_back(Allele{kAcgtLetters + (r == 0 ? 1 : 0), 1, 0});
    }
  }

  const size_t nA = alleles_.size() + 1;
  // Room for five is enough: addAllele drops repeats and the reference base is filtered out, which
  // leaves at most three alternates.
  int codes[5];
  codes[0] = r;
  for (size_t i = 1; i < nA; ++i) codes[i] = kBaseCodes[uint8_t(alleles_[i - 1].bases[0])];
  for (int32_t s = 0; s < nSamples_; ++s) {
    GenotypeLikelihoods& g = sampleLikelihoods_[size_t(s)];
    if (g.likelihoods.empty()) continue;
    const double h = g.likelihoods[0];
    const double* row = pileupRow(s, off);
    g.likelihoods.clear();
    if (ploidy == 2) {
      for (size_t i = 0; i < nA; ++i)
        for (size_t j = 0; j <= i; ++j) {
          // Table rows follow A, C, G, T while the site lists the reference first, so the codes
          // are sorted before indexing: reference G and alternate A give x = 0, y = 2, index 3.
          const int x = std::min(codes[i], codes[j]), y = std::max(codes[i], codes[j]);
          g.likelihoods.push_back(row[y * (y + 1) / 2 + x] - h);
        }
    } else if (ploidy == 1) {
      for (size_t i = 0; i < nA; ++i) g.likelihoods.push_back(row[codes[i]] - h);
    } else {
      for (GenotypeIndex gi(int(nA) - 1, ploidy); gi.index >= 0; gi.next()) {
        // Site allele copies are regrouped by base code: at ploidy 3, two copies of reference G
        // and one of alternate A become {1, 0, 2, 0}, which recalc turns into index 7. set
        // invalidates the index, so recalc must follow it.
        int32_t four[4] = {0, 0, 0, 0};
        for (size_t a = 0; a < nA; ++a) four[codes[a]] += gi.counts[a];
        for (int b = 0; b < 4; ++b) genotypeIndex4_.set(b, four[b]);
        genotypeIndex4_.recalc();
        g.likelihoods.push_back(row[genotypeIndex4_.index] - h);
      }
    }
    // Without given alleles h was the sample's best value and that genotype is among those kept,
    // so the maximum is 0 already. Given alleles may leave the best genotype out, so the maximum
    // is searched for again.
    roundLikelihoods(g, given ? *std::max_element(g.likelihoods.begin(), g.likelihoods.end()) : 0.0);
  }
  double qual = kNaN;
  if (calcQual(alleles_, sampleLikelihoods_, qual, emitMode, true, callConf, emitConf) == 0) return;
  outputVariant(p, refAllele, alleles_, sampleLikelihoods_, &reads, qual, nullptr, nullptr);
}
