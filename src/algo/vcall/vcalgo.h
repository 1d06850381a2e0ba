// The variant-calling base: what every caller that writes VCF or GVCF shares.
// A caller derives its algorithm from VariantCallAlgo and its engine from
// VariantCallAlgo::Engine, computes genotype likelihoods, and leaves to this
// base the output header, the allele-count priors and QUAL, the emit
// decision, the site and genotype fields, the annotators, LowQual and dbSNP
// marking, GVCF reference blocks across shard borders, the per-shard
// temporary files appended in order, split-by-sample outputs and the merge
// of partial files.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/allele_count.h"
#include "algo/annotator/annotation_context.h"
#include "readdata/index/genome_index.h"
#include "readdata/vcf/gq_block.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_record.h"
#include "readdata/vcf/vcf_writer.h"

class Annotator;
class VCFCache;
struct VCFLine;
struct ReadClip;
class Read;

// "hg18", "hg19", "b36", "b37", "hg38" or "unknown", from substrings of the
// reference path.
const char* guessAssembly(const std::string& referencePath);

// The bit set of variant kinds among the alternates that differ from ref:
// VARIANT_SNP, VARIANT_INDEL, VARIANT_MNP, VARIANT_SYMBOLIC.
int32_t variantTypeMask(const Allele& ref, const std::vector<Allele>& alts);

// The output writer of a calling run: a GVCFWriter, or, with split groups
// and a run that is not sharded, a VCFSplitWriter after the groups are
// checked against the header's samples (every sample in exactly one
// non-empty group; the RECID definition is added to the header). Opened on
// `path`. Raises "<name>: split group configuration error" after printing
// each fault.
VCFWriter* createVCFWriter(const std::string& name, const std::string& path,
                           const std::map<std::string, std::vector<std::string>>& groups, VCFHeader& header,
                           const IndexOptions& options);

class VariantCallAlgo : public Algo {
 public:
  enum EmitMode : int32_t { kEmitVariant = 0, kEmitConfident = 1, kEmitAll = 2, kEmitGVCF = 3 };
  // Bit of the variant-type mask for symbolic and breakend alleles.
  static constexpr int32_t kTypeBreakend = VARIANT_SYMBOLIC;

  struct Result : Algo::Result, GVCFWriter::Result {
    std::string tmp;
    // The part also holds the byte ranges of the shard's later pieces: its
    // merge appends this range and leaves the part in place.
    bool partContinues = false;
    // 1024 bytes plus the heap bytes of the first and last blocks.
    int64_t memoryUsage() const override;
  };

  class Engine : public Algo::Engine {
   public:
    Engine(WalkerContext* context, VariantCallAlgo* algo);
    ~Engine() override;

    void beginShard() override;
    Algo::Result* takeResult() override;
    // For engines that carry a shard across its pieces: the next piece
    // writes a byte range of its own (a new contig index) into the part the
    // shard opened, with reference blocks of its own; endRange hands over the
    // finished piece's range and blocks and keeps the part open.
    void beginRange();
    Algo::Result* endRange();
    // The same two steps for an engine that ends a piece after the walker
    // has moved on: endRange of `piece`, then the next range's state
    // (beginRange without the region of the walker's current piece).
    Algo::Result* endRange(const Shard& piece);
    void nextRange();

    // log10 priors of the total alternate count for total ploidy n (SNP or
    // indel heterozygosity), computed once per engine.
    const std::vector<double>& getPriors(int n, bool snp);
    // QUAL (through qual) and the emit decision of a site: the number of
    // alternates to emit (> 0; failing ones get length 0 unless alleles are
    // given or the mode is gvcf), -1 for a non-variant site to emit, 0 for
    // nothing.
    int calcQual(std::vector<Allele>& alts, const std::vector<GenotypeLikelihoods>& gls, double& qual, int mode,
                 bool snpPrior, double callConf, double emitConf);
    // Fills, annotates, marks and writes one record; the record may already
    // hold values the caller put there.
    void outputVariant(uint32_t pos, const Allele& ref, const std::vector<Allele>& alts,
                       const std::vector<GenotypeLikelihoods>& gls, const std::vector<Read*>* pileup, double qual,
                       const std::vector<ReadClip>* reads, const double* readAlleleLikelihoods,
                       int64_t rawMQDepth = -1);
    // True when the REF text of a given record at pos (0-based, on the
    // shard's contig) is the reference there, case aside. A record that
    // disagrees describes another event than its ALT says against the
    // genome, so readers skip it; with `count` (the reader that sees each
    // record once) it enters the run's warning.
    bool givenRefMatches(uint32_t pos, const char* refText, bool count);
    // Prints the record into the shard's temporary file and indexes it.
    virtual void writeRecord(VCFRecord& record);
    // Writes a finished call: closes a pending reference block (or notes the
    // shard's first written position), writes, and moves the block past it.
    void writeCall(VCFRecord& record);
    // Closes the current block: kept as the shard's first block, or written.
    void flushBlock();
    // Adds the positions of [b, e) not covered yet to the reference blocks;
    // likelihoods hold n + 1 values per position. Returns the block's end.
    uint32_t addRefConfidence(uint32_t b, uint32_t e, const char* bases, const int32_t* depths,
                              const double* likelihoods, int32_t n);

    VCFHeader* header;
    std::vector<Annotator*>* annotators;
    std::string outputPath;
    std::string tempPath;
    double callConf;
    double emitConf;
    int32_t emitMode;
    int32_t varTypeMask;
    std::unique_ptr<VCFWriter> writer;
    const std::vector<int32_t>* gqBands;
    GQBlock current;
    GQBlock first;
    // The positions this piece states, [emitFrom, emitTo): reference blocks
    // are cut to them and records outside them are not written, since a
    // neighbouring shard states the rest. Everything after beginRange.
    uint32_t emitFrom = 0;
    uint32_t emitTo = 0xffffffffu;
    std::map<int32_t, std::vector<double>> snpPriors;
    std::map<int32_t, std::vector<double>> indelPriors;
    AlleleCountResult acResult;
    VCFRecord record;
    std::unique_ptr<VCFCache> dbsnp;
    std::unique_ptr<VCFCache> given;
    // The dbSNP lines of the current stretch in position order; entries
    // behind the current position are set to null as they are passed.
    std::vector<VCFLine*> dbsnpLines;
    std::string givenRefBuffer;
    // The annotation context of the record being written, kept so that its
    // lists reuse their storage from record to record (fillGenotypes sets
    // every sample's called allele counts anew).
    AnnotationContext annotation;
  };

  VariantCallAlgo(DriverContext* context, const char* name);
  ~VariantCallAlgo() override;

  void init() override;
  void finish() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  void report(RunStatistics& stats) override;

  // The command-line header line from the algorithm's own words (words[0]
  // is its name).
  void setCommandLine(int count, char** words);
  void addCommandLineHeader(const std::string& text);
  bool addInfoAnnotation(const std::string& name);
  bool addFormatAnnotation(const std::string& name);
  bool removeInfoAnnotation(const std::string& name);
  bool removeFormatAnnotation(const std::string& name);
  // The "annotation" option's items in order: "none", "!NAME", "NAME";
  // unknown names are printed and then raised as "<name>: unknown annotations".
  void parseAnnotations(const std::vector<std::string>& items);
  // Appends the comma-separated pieces of one "--annotation" value to
  // `items`, empty pieces included: parseAnnotations reports those.
  static void splitAnnotationList(const char* text, std::vector<std::string>& items);
  void loadSplitGroups(const std::string& path);
  void mergePartialFiles(int count, char** paths);
  void initAnnotators();
  // Opens the dbSNP input and checks its contigs against the reference
  // (once; init calls it too). The callers call it at set-up, so a missing
  // or foreign file ends the run before any work with status 1.
  void openDbsnp();

  VCFHeader header;
  std::vector<Annotator*> annotators;
  std::set<std::string> infoNames;
  std::set<std::string> formatNames;
  double callConf = 30.0;
  double emitConf = 30.0;
  int32_t emitMode = kEmitVariant;
  int32_t varTypeMask = 3;
  VCFWriter* writer = nullptr;
  std::vector<int32_t> gqBands;
  std::vector<std::string> mergedInputs;
  std::string outputPath;
  std::string dbsnpPath;
  std::map<std::string, std::vector<std::string>> splitGroups;
  std::unique_ptr<VCFCache> dbsnp;
  std::unique_ptr<VCFCache> given;
  std::map<int32_t, std::vector<double>> snpPriors;
  std::map<int32_t, std::vector<double>> indelPriors;

 private:
  // Given records skipped for their REF: counted by every engine, reported
  // once by finish with the first in shard order.
  std::mutex badGivenMutex_;
  int64_t badGivenCount_ = 0;
  int32_t badGivenShard_ = 0;
  uint32_t badGivenPos_ = 0;
  std::string badGivenContig_;
};
