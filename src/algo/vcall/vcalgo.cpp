/*
 * Common base of a variant caller: it holds the annotation choice, the VCF header, the dbSNP cache
 * and the writer, and its engines turn likelihoods into records and reference blocks. init()
 * completes the header and opens the writer, which engines clone. An engine runs from beginShard()
 * to takeResult(), taking positions in ascending order through outputVariant() and
 * addRefConfidence(). Records go to a temporary file, while the first and last block of a range
 * travel in the Result that merge() hands to the writer. finish() closes that writer;
 * mergePartialFiles() joins existing partial files instead.
 */
#include "algo/vcall/vcalgo.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>

#include "output/output_file.h"
#include "algo/annotator/annotator.h"
#include "base/error_format.h"
#include "base/log10_math.h"
#include "base/strfmt.h"
#include "base/profile.h"
#include "readdata/bam/merged_header.h"
#include "readdata/index/genome_index.h"
#include "readdata/io/iohandle.h"
#include "readdata/reads/read_cache.h"
#include "readdata/ref/fasta.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_fit.h"
#include "readdata/vcf/vcf_line.h"
#include "readdata/vcf/vcf_split_writer.h"

namespace {

// Marks a range whose first block is not settled yet. An empty first block has begin equal to end
// at a real position, so emptiness alone could not tell the two states apart.
constexpr uint32_t kUnset = 4294967295u;

// The default INFO annotations, in the order they are requested.
const char* const kDefaultInfo[] = {"AC",  "AF",  "AN",           "DP",              "MLEAC",         "MLEAF",
                                    "MQ",  "MQ0", "QD",           "FS",              "SOR",           "BaseQRankSum",
                                    "ClippingRankSum", "MQRankSum", "ReadPosRankSum", "InbreedingCoeff", "ExcessHet"};

// Resets a block to [begin, end) with no data. gqLow of -1 makes addRefConfidence() choose a band
// at the next position. The bounds are taken by value, so a caller may pass the block's own
// fields, as flushBlock() does with current.end.
void setBlock(GQBlock& b, uint32_t begin, uint32_t end) {
  b.gqLow = b.gqHigh = -1;
  b.begin = begin;
  b.end = end;
  b.minPL.clear();
  b.gq.clear();
  b.dp.clear();
  b.bases.clear();
}

// An allele of a dbSNP text: "<...>" names a symbolic allele.
Allele textAllele(const char* text, size_t length) {
  // The returned allele points at the given text or at the looked-up code, so the text must
  // outlive it. A symbolic name that the lookup does not know falls through and is compared as
  // plain text.
  if (length >= 3 && text[0] == '<' && text[length - 1] == '>') {
    const char* code = lookupSymbolicAllele(text, int(length));
    if (code) return {code, 1, 0};
  }
  return {text, int32_t(length), 0};
}

// Lengths are compared first, which keeps memcmp inside both buffers. The comparison is exact in
// case; two dropped alleles of length 0 count as equal.
bool sameAllele(const Allele& a, const Allele& b) {
  return a.length == b.length && (a.bases == b.bases || std::memcmp(a.bases, b.bases, size_t(a.length)) == 0);
}

}  // namespace

// Searches the whole path, directories included, and the first hit in this order wins:
// "/b37/hg19.fa" gives hg19. A name such as GRCh38.fa is caught by "h38".
const char* guessAssembly(const std::string& path) {
  auto has = [&](const char* s) { return path.find(s) != std::string::npos; };
  if (has("hg18")) return "hg18";
  if (has("hg19")) return "hg19";
  if (has("b36")) return "b36";
  if (has("b37") || has("v37")) return "b37";
  if (has("hg38") || has("h38")) return "hg38";
  return "unknown";
}

// Combines the types of all alternates into one bit mask; dropped alternates (length 0) and copies
// of the reference add nothing. With a one-base reference, plain alternates of one and three bases
// give SNP | INDEL.
int32_t variantTypeMask(const Allele& ref, const std::vector<Allele>& alts) {
  int32_t mask = 0;
  for (const Allele& a : alts) {
    if (a.length <= 0 || sameAllele(a, ref)) continue;
    // A dot at either end marks breakend notation. It has to be tested before the lengths, which
    // would otherwise class the text as an MNP or indel.
    if (!isSymbolicAllele(a) && (a.bases[0] == '.' || a.bases[a.length - 1] == '.')) {
      mask |= VARIANT_SYMBOLIC;
    } else if (a.length == 1 && ref.length == 1) {
      mask |= VARIANT_SNP;
    } else if (a.length == ref.length) {
      mask |= VARIANT_MNP;
    } else {
      mask |= VARIANT_INDEL;
    }
  }
  return mask;
}

// Returns an opened writer that the caller owns. Without groups, or for a sharded part, it is a
// single-file writer and the group table is not checked. Otherwise each header sample must belong
// to exactly one group, and RECID is added to the header, so call this before the header is
// written.
VCFWriter* createVCFWriter(const std::string& name, const std::string& path,
                           const std::map<std::string, std::vector<std::string>>& groups, VCFHeader& header,
                           const IndexOptions& options) {
  if (groups.empty() || options.sharded) {
    auto* w = new GVCFWriter(name, options);
    std::unique_ptr<VCFWriter> guard(w);
    w->open(path);
    return guard.release();
  }
  header.addInfo("RECID", "1", "Integer", "\"ID to link records split by sample\"");
  std::map<std::string, int> number;
  // Groups name samples, but the split writer takes column numbers, so names are mapped to their
  // index in header.samples.
  for (size_t i = 0; i < header.samples.size(); ++i) number.emplace(header.samples[i], int(i));
  std::map<std::string, std::string> owner;
  VCFSplitWriter::Groups columns;
  int errors = 0;
  for (const auto& [group, samples] : groups) {
    std::vector<int>& list = columns[group];
    if (samples.empty()) {
      std::fprintf(stderr, "%s: empty split group '%s'\n", name.c_str(), group.c_str());
      ++errors;
    }
    for (const std::string& s : samples) {
      auto it = number.find(s);
      if (it == number.end()) {
        std::fprintf(stderr, "%s: unknown sample name '%s' in split group '%s'\n", name.c_str(), s.c_str(),
                     group.c_str());
        ++errors;
      } else if (auto [o, fresh] = owner.emplace(s, group); !fresh) {
        std::fprintf(stderr, "%s: sample name '%s' in both split group '%s' and '%s'\n", name.c_str(), s.c_str(),
                     group.c_str(), o->second.c_str());
        ++errors;
      } else {
        list.push_back(it->second);
      }
    }
  }
  for (const std::string& s : header.samples) {
    if (!owner.count(s)) {
      std::fprintf(stderr, "%s: sample name '%s' not in any split group\n", name.c_str(), s.c_str());
      ++errors;
    }
  }
  // Thrown only after both loops, so that one run reports every configuration error. No output has
  // been opened at this point.
  if (errors) throw std::invalid_argument(name + ": split group configuration error");
  auto w = std::make_unique<VCFSplitWriter>(name, options);
  w->open(path, columns);
  return w.release();
}

// ------------------------------------------------------------------ Result

int64_t VariantCallAlgo::Result::memoryUsage() const {
  // 16 bytes per position of a pending block: an upper bound of what its
  // run-length lists hold (at most a few bytes per position when every depth
  // differs), so the scheduler's budget errs on the safe side.
  int64_t bytes = 1024;
  // The comparison also protects the unsigned subtraction: after a record the last block has begin
  // above end and must add nothing. A first block of 1000 positions with no pending last block
  // gives 1024 + 16000 = 17024 bytes.
  if (first.begin < first.end) bytes += 16 * int64_t(first.end - first.begin);
  if (last.begin < last.end) bytes += 16 * int64_t(last.end - last.begin);
  return bytes;
}

// ------------------------------------------------------------------ VariantCallAlgo

VariantCallAlgo::VariantCallAlgo(DriverContext* ctx, const char* algoName) : Algo(ctx, algoName, 1) {
  if (ctx->reference) {
    std::vector<Contig> contigs;
    ContigMap map;
    ctx->reference->getContigs(contigs, map);
    const char* assembly = guessAssembly(ctx->reference->path());
    for (const Contig& c : contigs) {
      const std::string length = std::to_string(int32_t(c.length));
      header.addItem("contig", c.name, "length", length.c_str(), "assembly", assembly, nullptr);
    }
    // Reference paths of any length are kept whole.
    header.addLine("reference", ("file://" + ctx->reference->path()).c_str());
  }
  if (ctx->reads && ctx->reads->getHeader())
    for (const char* s : ctx->reads->getHeader()->samples) header.addSample(s);
  // Starting set only: parseAnnotations() later adds to it, removes from it or clears it.
  for (const char* n : kDefaultInfo) addInfoAnnotation(n);
}

VariantCallAlgo::~VariantCallAlgo() {
  for (Annotator* a : annotators) delete a;
}

void VariantCallAlgo::setCommandLine(int count, char** words) {
  addCommandLineHeader(algoCommandLine(context, count, words));
}

void VariantCallAlgo::addCommandLineHeader(const std::string& text) { ::addCommandLineHeader(header, name, text); }

// Accepts only names that have a registered builder, because initAnnotators() throws a logic_error
// for a name without one. False tells the caller that the name is unknown.
bool VariantCallAlgo::addInfoAnnotation(const std::string& n) {
  if (!findInfoAnnotation(n.c_str())) return false;
  infoNames.insert(n);
  return true;
}

bool VariantCallAlgo::addFormatAnnotation(const std::string& n) {
  if (!findFormatAnnotation(n.c_str())) return false;
  formatNames.insert(n);
  return true;
}

// The result says whether the name is registered, not whether it was enabled, so removing an
// annotation that is already off still succeeds.
bool VariantCallAlgo::removeInfoAnnotation(const std::string& n) {
  if (!findInfoAnnotation(n.c_str())) return false;
  infoNames.erase(n);
  return true;
}

bool VariantCallAlgo::removeFormatAnnotation(const std::string& n) {
  if (!findFormatAnnotation(n.c_str())) return false;
  formatNames.erase(n);
  return true;
}

// Appends to items without clearing it and keeps empty pieces: "A,,B" adds "A", "" and "B", and an
// empty text adds one empty item. parseAnnotations() skips the empty ones.
void VariantCallAlgo::splitAnnotationList(const char* text, std::vector<std::string>& items) {
  const std::string_view t(text);
  size_t from = 0;
  while (true) {
    const size_t comma = t.find(',', from);
    items.emplace_back(t.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from));
    if (comma == std::string_view::npos) break;
    from = comma + 1;
  }
}

// Items act in order on the current selection: "none,QD" leaves only QD, while "QD,none" leaves
// nothing. A leading '!' removes a name. Unknown names are all printed before the exception, but
// the valid items have been applied by then.
void VariantCallAlgo::parseAnnotations(const std::vector<std::string>& items) {
  int unknown = 0;
  for (const std::string& item : items) {
    if (item.empty()) continue;
    if (item == "none") {
      infoNames.clear();
      formatNames.clear();
      continue;
    }
    bool ok;
    std::string n = item;
    if (item[0] == '!') {
      n = item.substr(1);
      // The short circuit makes INFO win: a name registered in both tables is removed from the
      // INFO set only, and the addition below treats it the same way.
      ok = removeInfoAnnotation(n) || removeFormatAnnotation(n);
    } else {
      ok = addInfoAnnotation(n) || addFormatAnnotation(n);
    }
    if (!ok) {
      std::fprintf(stderr, "%s: unknown annotation %s\n", name.c_str(), n.c_str());
      ++unknown;
    }
  }
  if (unknown) throw std::invalid_argument(name + ": unknown annotations");
}

// Each line holds a group name and its samples, separated by tabs; the group name is also the path
// of that group's output. A line with an empty first field continues the previous group:
// "g1<tab>s1" followed by "<tab>s2" puts both samples in g1.
void VariantCallAlgo::loadSplitGroups(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (!f)
    throw std::invalid_argument(name + ": failed to open split config file " + path + ", " + std::strerror(errno));
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(f, std::fclose);
  std::string line, group;
  int number = 0;
  char buf[4096];
  bool more = true;
  while (more) {
    line.clear();
    // Lines of any length.
    while (true) {
      // fgets returns at most 4095 characters, so pieces are joined until a newline arrives. A
      // last line without a newline is still processed, since more only ends the outer loop on its
      // next test.
      if (!std::fgets(buf, sizeof buf, f)) {
        more = false;
        break;
      }
      line += buf;
      if (!line.empty() && line.back() == '\n') break;
    }
    if (line.empty()) break;
    ++number;
    if (line[0] == '#') continue;
    // Trailing tabs, newlines and carriage returns (a file saved with CRLF).
    while (!line.empty() && (line.back() == '\t' || line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.empty()) continue;
    const size_t tab = line.find('\t');
    const std::string head = line.substr(0, tab);
    if (!head.empty()) group = head;
    if (group.empty()) {
      std::fprintf(stderr, "%s: Missing split group name at line %d in file %s\n", name.c_str(), number,
                   path.c_str());
      throw std::invalid_argument(name + ": failed to load split config file " + path);
    }
    // The lookup creates the group even when the line names no sample, which lets
    // createVCFWriter() report an empty group instead of losing it silently.
    std::vector<std::string>& samples = splitGroups[group];
    if (tab == std::string::npos) continue;
    size_t p = tab + 1;
    while (p <= line.size()) {
      size_t q = line.find('\t', p);
      if (q == std::string::npos) q = line.size();
      // Consecutive tabs give q equal to p; such empty fields are skipped rather than stored as
      // samples with no name.
      if (q > p) samples.push_back(line.substr(p, q - p));
      p = q + 1;
    }
  }
  claimInput(path);
  // A sharded run writes one unsplit part; every other run writes each group
  // to its own file, an output like the main one: checked now, written under
  // a temporary name and put in place with the others, and never the same
  // file as an input or another output.
  if (context->mode == kModeSharded) return;
  for (const auto& entry : splitGroups) {
    const std::string& group = entry.first;
    claimOutput(group, qv::format(ERRFMT("%s: Failed to open output file %s\n"), name.c_str(), group.c_str()));
    claimIndex(group, vcf_index_path(group));
  }
}

void VariantCallAlgo::openDbsnp() {
  // Returns at once when the cache is already open, so it may be called before init(), which calls
  // it again. Modes without a traversal do not need the file.
  if (dbsnpPath.empty() || dbsnp || context->mode == kModeHelp || context->mode == kModeNonTraversal) return;
  dbsnp = std::make_unique<VCFCache>(dbsnpPath.c_str());
  if (context->reference) {
    std::vector<Contig> contigs;
    ContigMap map;
    context->reference->getContigs(contigs, map);
    if (!dbsnp->checkContigs(contigs, map, false))
      throw std::invalid_argument(name + ": contigs in vcf " + dbsnpPath + " are not compatible with the reference");
    requireContigInReference(context->reference, *dbsnp, name);
  }
}

void VariantCallAlgo::init() {
  modeMask |= 6;
  Algo::init();
  if (context->mode == kModeHelp || context->mode == kModeNonTraversal) return;
  extend_log10_caches(2 * int(header.samples.size()) + 1);
  // outputVariant() sets LowQual when QUAL is below callConf. Such records can be emitted when the
  // emit threshold is lower than the call threshold or when everything is emitted, so the filter
  // is declared in those cases.
  if (callConf > emitConf || emitMode == kEmitAll)
    header.addItem("FILTER", "LowQual", "Description", "\"Low quality\"", nullptr);
  if (varTypeMask & kTypeBreakend) {
    header.addInfo("SVTYPE", "1", "String", "\"Type of structural variant\"");
    header.addInfo("BNDHAP", "A", "String", "\"Aligned part of the breakend haplotype\"");
  }
  if (!dbsnpPath.empty()) {
    openDbsnp();
    header.addInfo("DB", "0", "Flag", "\"dbSNP membership\"");
  }
  for (const char* f : {"GT", "AD", "DP", "GQ", "PL"}) header.addStandardFormat(f);
  if (emitMode == kEmitGVCF) {
    if (header.samples.size() != 1)
      throw std::invalid_argument(name + ": Only a single sample is allowed in GVCF emit mode");
    header.addItem("ALT", "NON_REF", "Description", "\"Represents any possible alternative allele at this location\"",
                   nullptr);
    header.addInfo("END", "1", "Integer", "\"Stop position of the interval\"");
    if (gqBands.empty()) parseGQBands(gqBands, "1-60,60-99/10,99");
    // Each band is half-open and starts where the previous one ended, as in addRefConfidence().
    // Bands 20 and 60 give the keys GVCFBlock0-20 and GVCFBlock20-60.
    int32_t low = 0;
    for (int32_t b : gqBands) {
      char key[64], value[256];
      std::snprintf(key, sizeof key, "GVCFBlock%d-%d", low, b);
      std::snprintf(value, sizeof value, "minGQ=%d(inclusive),maxGQ=%d(exclusive)", low, b);
      header.addLine(key, value);
      low = b;
    }
  }
  initAnnotators();
  // Block records carry MIN_DP; readers want it defined like their other
  // keys. Added after the annotators, whose tables drop what they do not
  // enable.
  if (emitMode == kEmitGVCF)
    header.addFormat("MIN_DP", "1", "Integer", "\"Minimum DP observed within the GVCF block\"");
  // The order matters here: creating the writer may add RECID to the header, and the index needs
  // its contigs before output starts, so the header is written last. Header lines added after this
  // point would not reach the file.
  writer = createVCFWriter(name, outputPath, splitGroups, header,
                           IndexOptions("vcf", context->mode == kModeSharded, emitMode == kEmitGVCF));
  writer->setThreads(context->pool);
  const auto byAssembly = header.getContigsByAssembly();
  if (!byAssembly.empty() && writer->index()) writer->index()->setContigs(byAssembly.begin()->second);
  writer->writeHeader(header);
}

// Turns the selected names into annotators, one for each builder: names served by the same builder
// share one object, which collects them in its name sets. The objects end up in annotators, which
// the destructor deletes and the engines read through a pointer.
void VariantCallAlgo::initAnnotators() {
  std::map<AnnotatorBuilder*, Annotator*> made;
  std::vector<AnnotatorBuilder*> seen;
  auto take = [&](const std::string& n, AnnotatorBuilder* b, bool info) {
    if (!b) throw std::logic_error("builder != nullptr");
    Annotator*& a = made[b];
    if (!a) {
      a = b->createAnnotator(emitMode == kEmitGVCF);
      seen.push_back(b);
    }
    (info ? a->infoNames : a->formatNames).insert(n);
  };
  for (const std::string& n : infoNames) take(n, findInfoAnnotation(n.c_str()), true);
  for (const std::string& n : formatNames) take(n, findFormatAnnotation(n.c_str()), false);
  // The standard annotators run in a fixed order, the reverse of their
  // registration; any other builder follows in the order first seen.
  std::vector<AnnotatorBuilder*> order = {&STRANDBIAS_BUILDER, &RANKSUM_BUILDER,  &MQZERO_BUILDER,
                                          &INBREEDING_BUILDER, &GQSTAT_BUILDER,   &COVERAGE_BUILDER,
                                          &ALLELE_COUNT_BUILDER};
  for (AnnotatorBuilder* b : seen)
    if (std::find(order.begin(), order.end(), b) == order.end()) order.push_back(b);
  for (AnnotatorBuilder* b : order) {
    // made is keyed by pointer, so iterating over it would give an order that can change between
    // runs. Walking the order list instead keeps the header lines and the sequence of annotate()
    // calls stable.
    auto it = made.find(b);
    if (it == made.end()) continue;
    it->second->addHeaderLines(header);
    annotators.push_back(it->second);
  }
}

void VariantCallAlgo::merge(const Shard&, Algo::Result* result) {
  if (!result) return;
  // Takes ownership of the result. Several ranges of a shard can share one temporary file, so it
  // is unlinked only with the result that takeResult() marked as the last one.
  std::unique_ptr<Result> r(static_cast<Result*>(result));
  writer->addTempFile(r.get(), r->tmp, !r->partContinues);
  if (!r->partContinues) ::unlink(r->tmp.c_str());
}

void VariantCallAlgo::finish() {
  if (badGivenCount_ > 0 && given)
    std::fprintf(stderr, "Warning: %s: %lld records of %s skipped, their REF is not the reference sequence; first at %s:%u\n",
                 name.c_str(), static_cast<long long>(badGivenCount_), given->path().c_str(), badGivenContig_.c_str(),
                 badGivenPos_ + 1);
  if (!writer) return;
  // Ownership moves to a local pointer and the member is cleared before close(), so a failing
  // close cannot leave the member pointing at a deleted writer.
  std::unique_ptr<VCFWriter> w(writer);
  writer = nullptr;
  w->close();
}

void VariantCallAlgo::report(RunStatistics& stats) {
  stats.add("input file size");
  for (const std::string& p : mergedInputs) stats.add("input file size", std::to_string(IOHandle::file_size(p.c_str())));
  stats.add("output file size", std::to_string(Algo::outputSize(outputPath)));
}

namespace {

// POS - 1 of the first data line at `offset` of `path`, or -1.
int64_t firstRecordPos(const char* path, int64_t offset) {
  std::unique_ptr<IOHandle> in(IOHandle::create(path, "r"));
  if (!in || in->seek(offset, SEEK_SET) < 0) return -1;
  char line[4096];
  while (true) {
    const int64_t n = in->read_until(line, sizeof line - 1, '\n');
    if (n <= 0) return -1;
    // POS is the second column, so a data line longer than the buffer does no harm as long as its
    // first two columns fit. The text "chr1<tab>101<tab>" gives 100.
    line[n] = 0;
    if (line[0] == '#') continue;
    const char* tab = std::strchr(line, '\t');
    return tab ? std::strtoll(tab + 1, nullptr, 10) - 1 : -1;
  }
}

}  // namespace

// Partial files must come in traversal order: a contig never returns after
// another, and on a contig that continues from one file to the next the
// later file's first record does not start before the earlier file's first
// record (it may start before the earlier file's last one: shard borders
// overlap, and the writer drops what is already covered).
static void checkPartialOrder(const std::string& name, int count, char** paths) {
  std::set<std::string> seen;
  std::map<std::string, int64_t> firstPos;
  std::string last;
  for (int i = 0; i < count; ++i) {
    checkPartExists(name, paths[i]);
    std::unique_ptr<GenomeIndex> idx(GenomeIndex::create(paths[i], IndexOptions("", false, false)));
    if (!idx->load(paths[i]))
      throw std::runtime_error(qv::format(ERRFMT("%s: Failed to load index for file %s\n"), name.c_str(), paths[i]));
    for (const Contig& c : idx->contigs()) {
      const GenomeIndex::ContigIndex* ci = idx->contigIndex(c.name);
      // Contigs that the index lists without an entry take no part in the order check.
      if (!ci) continue;
      const std::string contig = c.name;
      const int64_t first = ci->featureCount > 0 ? firstRecordPos(paths[i], ci->beginOffset) : -1;
      // Suppose the first file starts chr1 at 100 and ends at 5000. A next file starting chr1 at
      // 4990 passes, one starting at 90 is rejected, and any file that returns to chr1 after chr2
      // is rejected whatever its position.
      if (seen.count(contig) &&
          (contig != last || (first >= 0 && firstPos.count(contig) && first < firstPos[contig])))
        throw std::runtime_error(
            qv::format(ERRFMT("%s: Partial file %s is out of order\n"), name.c_str(), paths[i]));
      seen.insert(contig);
      last = contig;
      if (first >= 0) firstPos[contig] = first;
    }
  }
}

// All inputs are claimed and checked for order before the output is created. With split groups the
// header of the first part is read as well, because createVCFWriter() needs its sample names to
// assign columns.
void VariantCallAlgo::mergePartialFiles(int count, char** paths) {
  for (int i = 0; i < count; ++i) claimInput(paths[i]);
  checkPartialOrder(name, count, paths);
  if (!splitGroups.empty() && count > 0) {
    // Read through a handle of the output's kind, without creating the
    // output: the split checks may still fail.
    std::unique_ptr<IOHandle> in(IOHandle::create(paths[0], "r"));
    if (!in) throw std::runtime_error(name + ": Failed to open file " + paths[0] + ", " + std::strerror(errno));
    if (header.read(in.get()) < 0 || in->error() != 0)
      throw std::runtime_error(name + ": Failed to read the header of " + paths[0]);
  }
  std::unique_ptr<VCFWriter> w(createVCFWriter(name, outputPath, splitGroups, header, IndexOptions("", false, false)));
  writer = w.get();
  if (!splitGroups.empty()) w->writeHeader(header);
  for (int i = 0; i < count; ++i) {
    w->merge(paths[i]);
    mergedInputs.push_back(paths[i]);
  }
  w->close();
  // Cleared because w deletes the writer on return; finish() then sees null and does not close it
  // a second time.
  writer = nullptr;
}

// ------------------------------------------------------------------ Engine

VariantCallAlgo::Engine::Engine(WalkerContext* ctx, VariantCallAlgo* a)
    : Algo::Engine(ctx, a),
      header(&a->header),
      annotators(&a->annotators),
      outputPath(a->outputPath),
      callConf(a->callConf),
      emitConf(a->emitConf),
      emitMode(a->emitMode),
      varTypeMask(a->varTypeMask),
      gqBands(&a->gqBands),
      snpPriors(a->snpPriors),
      indelPriors(a->indelPriors) {
  setBlock(current, 0, 0);
  setBlock(first, 0, 0);
  // An engine gets its own writer and cache copies because nextRange() moves them to its current
  // contig, which would disturb other engines if they were shared.
  if (a->writer) writer.reset(a->writer->clone());
  if (a->dbsnp) dbsnp = std::make_unique<VCFCache>(*a->dbsnp);
  if (a->given) given = std::make_unique<VCFCache>(*a->given);
}

VariantCallAlgo::Engine::~Engine() = default;

// Opens one temporary file for the shard. Further ranges of the shard can follow in the same file,
// each closed by endRange(); takeResult() closes the last range and the file.
void VariantCallAlgo::Engine::beginShard() {
  tempPath = tempfile(outputPath, 0);
  if (writer) writer->open(tempPath);
  beginRange();
}

void VariantCallAlgo::Engine::beginRange() {
  Algo::Engine::beginShard();
  // The full span of uint32_t means no restriction. writeCall() and addRefConfidence() emit only
  // positions in [emitFrom, emitTo), so a narrower window has to be set after this call.
  emitFrom = 0;
  emitTo = 0xffffffffu;
  nextRange();
}

// Clears what belongs to a range but leaves the emission window alone. The empty block at 0 lets
// addRefConfidence() start at whatever position arrives first.
void VariantCallAlgo::Engine::nextRange() {
  if (writer) writer->beginContig(context->shard.contig);
  setBlock(first, kUnset, kUnset);
  setBlock(current, 0, 0);
  if (dbsnp) dbsnp->setContig(context->shard.contig);
  if (given) given->setContig(context->shard.contig);
  dbsnpLines.clear();
}

// Log10 priors for 0 to n alternate alleles among n chromosomes: count i gets h / i and count 0
// the remainder. For SNPs and n = 2 these are 0.001 and 0.0005, leaving 0.9985 for no variant. An
// entry already in the cache is returned unchanged.
const std::vector<double>& VariantCallAlgo::Engine::getPriors(int n, bool snp) {
  auto& cache = snp ? snpPriors : indelPriors;
  const double h = snp ? 0.001 : 0.000125;
  std::vector<double>& v = cache[n];
  if (!v.empty()) return v;
  std::vector<double> p(size_t(n) + 1);
  double sum = 0;
  for (int i = 1; i <= n; ++i) {
    p[size_t(i)] = std::log10(h / i);
    sum += h / i;
  }
  if (sum > 1) {
    std::fprintf(stderr, "The heterozygosity value is set too high, please reduce it to below %g\n", h / sum);
    throw std::runtime_error("Invalid sum of priors");
  }
  p[0] = std::log10(1 - sum);
  v = std::move(p);
  return v;
}

// Returns the number of alternates above the emit threshold, -1 when the site is to be emitted
// without one, or 0 when it is not emitted. Failing alternates are dropped by setting their length
// to 0, except in GVCF mode or with given alleles, so the alts list keeps its indexing. qual is
// not written when no sample has likelihoods.
int VariantCallAlgo::Engine::calcQual(std::vector<Allele>& alts, const std::vector<GenotypeLikelihoods>& gls,
                                      double& qual, int mode, bool snpPrior, double cc, double ec) {
  if (gls.empty()) return 0;
  int n = 0, common = -1;
  bool mixed = false;
  for (const GenotypeLikelihoods& g : gls) {
    if (g.likelihoods.empty()) continue;
    n += g.ploidy;
    if (common < 0) common = g.ploidy;
    else if (common != g.ploidy) mixed = true;
  }
  if (n == 0) return 0;
  const std::vector<double>& priors = getPriors(n, snpPrior);
  // The diploid model is used only when all samples with likelihoods have ploidy 2; one sample of
  // another ploidy moves the whole site to the general model.
  if (!mixed && common == 2) BiAllelicDiploidACModel::compute(int(alts.size()), gls, priors, acResult);
  else BiAllelicACModel::compute(int(alts.size()), gls, priors, acResult);
  int passing = 0;
  for (size_t i = 0; i < alts.size(); ++i) {
    if (-10 * acResult.absentByAllele[i] > ec) {
      ++passing;
    } else if (mode != kEmitGVCF && !given) {
      alts[i].length = 0;
    }
  }
  qual = passing == 0 && !given ? -10 * acResult.posteriors[1] : -10 * acResult.posteriors[0];
  // A NaN QUAL reaches neither threshold.
  if (mode != kEmitAll && (std::isnan(qual) || (cc > qual && ec > qual))) return 0;
  if (passing > 0) return passing;
  return mode == kEmitConfident || mode == kEmitAll ? -1 : 0;
}

// Fills the shared annotation context and record, runs the annotators and writes the call.
// acResult is passed along, so calcQual() for the same site must be the last one run. The record
// is reused and therefore cleared at the end.
void VariantCallAlgo::Engine::outputVariant(uint32_t pos, const Allele& ref, const std::vector<Allele>& alts,
                                            const std::vector<GenotypeLikelihoods>& gls,
                                            const std::vector<Read*>* pileup, double qual,
                                            const std::vector<ReadClip>* reads, const double* readAlleleLikelihoods,
                                            int64_t rawMQDepth) {
  AnnotationContext& ctx = annotation;
  ctx.pos = pos;
  ctx.ref = ref;
  ctx.alts = alts;
  ctx.qual = qual;
  ctx.genotypes = gls;
  ctx.gqMean = ctx.gqStdDev = 0;
  ctx.pileup = pileup;
  ctx.reads = reads;
  ctx.readAlleleLikelihoods = readAlleleLikelihoods;
  ctx.rawMQDepth = rawMQDepth;
  ctx.variantType = variantTypeMask(ref, alts);
  ctx.alleleCountResult = &acResult;
  ctx.header = header;
  ctx.walker = context;
  static ProfileCounter* annotate = get_profile_counter("annotate");
  {
    ProfileScope timer(annotate);  // once per record: the clock only
    ctx.fillSite(record);
    ctx.fillGenotypes(record);
    for (Annotator* a : *annotators) a->annotate(record, ctx);
  }
  if (callConf > qual) record.addFilter("LowQual");
  // dbsnpLines must be in ascending position. Lines before pos are set to null so that later calls
  // skip them, which means calls must not go back in position. A line matches when its REF is
  // equal and one of its alternates equals a kept one; the first match supplies ID and DB.
  for (VCFLine*& line : dbsnpLines) {
    if (!line) continue;
    if (line->pos > pos) break;
    if (line->pos < pos) {
      line = nullptr;
      continue;
    }
    const char* r = line->column(VCFLine::kRef);
    if (!sameAllele(textAllele(r, std::strlen(r)), ref)) continue;
    const char* alt = line->column(VCFLine::kAlt);
    bool marked = false;
    for (const char* p = alt; *p && !marked;) {
      const char* q = std::strchr(p, ',');
      const size_t len = q ? size_t(q - p) : std::strlen(p);
      const Allele a = textAllele(p, len);
      for (const Allele& x : alts) {
        if (x.length > 0 && sameAllele(a, x)) {
          record.id = line->column(VCFLine::kID);
          record.setInfoFlag("DB", true);
          marked = true;
          break;
        }
      }
      if (!q) break;
      p = q + 1;
    }
    if (marked) break;
  }
  writeCall(record);
  record.clear();
}

// Compares a given REF with the reference, ignoring case; an empty or symbolic REF passes. A REF
// running past the contig end fetches fewer bases and fails. With count set, a mismatch is added
// to the totals that finish() prints.
bool VariantCallAlgo::Engine::givenRefMatches(uint32_t pos, const char* refText, bool count) {
  const size_t n = std::strlen(refText);
  if (n == 0 || refText[0] == '<') return true;
  givenRefBuffer.resize(n);
  const int32_t got = context->reference->fetch(context->shard.contig, pos, uint32_t(pos + n), givenRefBuffer.data());
  bool same = got == int32_t(n);
  for (size_t i = 0; same && i < n; ++i)
    same = std::toupper(static_cast<unsigned char>(refText[i])) ==
           std::toupper(static_cast<unsigned char>(givenRefBuffer[i]));
  if (same || !count) return same;
  VariantCallAlgo* a = static_cast<VariantCallAlgo*>(algo);
  std::lock_guard<std::mutex> lock(a->badGivenMutex_);
  const int32_t shard = context->shard.number;
  // Engines can report in any order, so the lowest shard, then the lowest position, is kept as the
  // first mismatch: shard 2 at 5000 replaces shard 4 at 900. The warning thus does not depend on
  // thread timing.
  if (a->badGivenCount_++ == 0 || shard < a->badGivenShard_ || (shard == a->badGivenShard_ && pos < a->badGivenPos_)) {
    a->badGivenShard_ = shard;
    a->badGivenPos_ = pos;
    a->badGivenContig_ = context->shard.contig;
  }
  return false;
}

void VariantCallAlgo::Engine::writeCall(VCFRecord& rec) {
  if (rec.pos < emitFrom || rec.pos >= emitTo) return;
  // A record that starts inside an earlier record's REF leaves the earlier
  // one's reach in force: no block may restart inside that REF.
  const uint32_t reach = current.end < current.begin ? current.begin : 0;
  // A pending block precedes the record and must be written first. If nothing came before it in
  // this range, first becomes an empty block at the record, which settles that the range opens
  // with a record.
  if (current.begin < current.end) flushBlock();
  else if (first.begin == kUnset) setBlock(first, rec.pos, rec.pos);
  writeRecord(rec);
  // The swapped bounds (begin at the reach, end at the record's start) mark the state "just after
  // a record". A record over [100, 120) followed by one over [105, 106) leaves begin 120 and end
  // 105, so blocks resume at 120.
  const uint32_t recordPos = rec.pos, recordEnd = std::max(rec.end, reach);
  setBlock(current, recordEnd, recordPos);
}

void VariantCallAlgo::Engine::writeRecord(VCFRecord& rec) {
  VCFWriter::IndexEntry entry(writer.get(), rec);
  rec.print(writer->output(), header->samples);
  if (writer->output()->error() != 0) {
    // The handle keeps the system's reason (perror's text for the path).
    // The part holds a piece of the user's output: that is the file named.
    std::fprintf(stderr, "%s: %s\n", outputs::user_name(tempPath).c_str(), writer->output()->strerror());
    throw std::runtime_error(algo->name + ": failed to write to temp file");
  }
}

// The first block of a range is held in first instead of being written, because it may continue
// the last block of the range before; it leaves with the Result. Later blocks are written
// directly. current then becomes empty at the old end, ready for the next position.
void VariantCallAlgo::Engine::flushBlock() {
  if (first.begin == kUnset) {
    first = current;
  } else {
    VCFRecord rec(current, context->shard.contig, header->samples.empty() ? "" : header->samples[0].c_str());
    writeRecord(rec);
  }
  setBlock(current, current.end, current.end);
}

// Adds reference positions [b, e) to the GVCF blocks, with one base and depth and n + 1 log10
// likelihoods per position. Positions already covered by a block or a record are skipped, so
// overlapping windows are allowed. Returns how far the output reaches, or the start of the last
// record while its REF still covers the window.
uint32_t VariantCallAlgo::Engine::addRefConfidence(uint32_t b, uint32_t e, const char* bases, const int32_t* depths,
                                                   const double* likelihoods, int32_t n) {
  if (n < 1) throw std::logic_error("addRefConfidence needs at least two genotypes");
  if (b < emitFrom || e > emitTo) {
    const uint32_t from = std::max(b, emitFrom), to = std::min(e, emitTo);
    if (from >= to) return current.end;
    const size_t skip = from - b;
    // The three arrays are indexed from b, so they advance together with it; likelihoods move by a
    // whole row of n + 1 values per position.
    bases += skip;
    depths += skip;
    likelihoods += skip * (size_t(n) + 1);
    b = from;
    e = to;
  }
  GQBlock& C = current;
  // The last output was a record whose reach is C.begin. A window ending inside it adds nothing;
  // otherwise the block restarts at the reach. After a record over [100, 105), the window [98,
  // 110) starts at 105, which is row 7 of the arrays.
  if (C.end < C.begin) {
    if (C.begin >= e) return C.end;
    C.end = C.begin;
  }
  if (C.end >= e) return C.end;
  uint32_t start;
  // A gap before b ends the pending block, since a block must not cover positions without data.
  if (C.end < b) {
    if (C.end > C.begin) flushBlock();
    C.begin = C.end = b;
    start = b;
  } else {
    start = C.end;
  }
  const size_t width = size_t(n) + 1;
  const std::vector<int32_t>& bands = *gqBands;
  for (uint32_t p = start; p < e; ++p) {
    const size_t k = p - b;
    const double* L = likelihoods + k * width;
    double best = L[0], second = -std::numeric_limits<double>::infinity();
    for (size_t j = 1; j < width; ++j) {
      if (L[j] > best) {
        second = best;
        best = L[j];
      } else if (L[j] > second) {
        second = L[j];
      }
    }
    // Capped in floating point: an infinite margin gives 99, a NaN 0.
    const double g = 10 * (best - second);
    // GQ is truncated while the PLs below are rounded: likelihoods 0, -1.27 and -5 give GQ 12 and
    // PLs 0, 13 and 50.
    const int32_t gq = std::isnan(g) ? 0 : g > 99 ? 99 : int32_t(g);
    if (C.gqLow < 0 || gq < C.gqLow || gq >= C.gqHigh) {
      // The block must end at p before it is flushed, so that the new band starts exactly there.
      // With bands 20 and 60, a GQ of 35 selects low 20 and high 60, and the block goes on while
      // GQ stays in [20, 60).
      C.end = p;
      if (C.begin < p) flushBlock();
      const auto it = std::upper_bound(bands.begin(), bands.end(), gq);
      C.gqHigh = it == bands.end() ? bands.back() : *it;
      C.gqLow = it == bands.begin() ? 0 : *(it - 1);
      C.begin = p;
    }
    C.gq.push_back(gq);
    C.dp.push_back(depths[k]);
    if (C.minPL.empty()) C.minPL.assign(width, 2147483647);
    for (size_t j = 0; j < width; ++j) {
      const double v = std::round(10 * (best - L[j]));
      // Out-of-range values are clamped before the cast, which would be undefined for them. A NaN
      // becomes the largest value and so cannot lower the block's minimum.
      const int32_t pl = std::isnan(v) ? 2147483647
                         : v >= 2147483647.0 ? 2147483647
                         : v <= -2147483648.0 ? int32_t(-2147483647 - 1)
                                              : int32_t(v);
      if (pl < C.minPL[j]) C.minPL[j] = pl;
    }
    C.bases.push_back(bases[k]);
    C.end = p + 1;
  }
  C.end = e;
  return e;
}

// Ends the last range and closes the temporary file. Clearing partContinues tells merge() that no
// further result uses the file, so it may be removed.
Algo::Result* VariantCallAlgo::Engine::takeResult() {
  auto* r = static_cast<Result*>(endRange());
  r->partContinues = false;
  if (writer) writer->close();
  return r;
}

Algo::Result* VariantCallAlgo::Engine::endRange() { return endRange(context->shard); }

Algo::Result* VariantCallAlgo::Engine::endRange(const Shard& s) {
  // At the end of the contig no later range can extend the block, so it is flushed now. In other
  // cases it stays in last and can be joined with what follows.
  if (current.begin < current.end && context->contig && s.end == context->contig->length) flushBlock();
  if (first.begin == kUnset) {
    if (current.begin < current.end) {
      // The whole range is one unbroken block. It is passed on as last, and first becomes empty at
      // its start, so the data is not reported twice.
      setBlock(first, current.begin, current.begin);
    } else {
      // Nothing stated: the shard's share ends where the next one's begins.
      const uint32_t at = emitTo != 0xffffffffu ? emitTo : s.end;
      setBlock(current, at, at);
      setBlock(first, at, at);
    }
  }
  auto* r = new Result;
  // Swapping moves the block data into the result without copying. The engine's blocks are then
  // reset, so nothing carries over into the next range.
  std::swap(r->first, first);
  std::swap(r->last, current);
  setBlock(first, kUnset, kUnset);
  setBlock(current, 0, 0);
  r->tmp = tempPath;
  r->partContinues = true;
  if (writer) writer->endContig(r);
  return r;
}
