// Pelwick after the traversal: the detectors finished, the SV calls made on
// the evidence, and both call sets merged into one sorted, indexed VCF.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/TNsv/sv_detect.h"
#include "algo/onco/pelwick.h"
#include "output/cleanup_registry.h"
#include "base/error_format.h"
#include "output/index_names.h"
#include "output/output_file.h"
#include "base/strfmt.h"
#include "readdata/index/index_vcf.h"
#include "readdata/io/bgzf_handle.h"
#include "readdata/io/iohandle.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_line.h"
#include "readdata/vcf/vcf_writer.h"

namespace {

// Enters a temporary VCF file in the run's registry, so that a failing SV
// stage or merge leaves none of it. Its index is entered by its writer when
// made: entering every index name now would have a failing run unlink
// whatever another user put at a name the run never made.
void registerTemporary(const std::string& path) {
  if (path.empty()) return;
  cleanup::add(path);
}

// Reads one line of any length (newline included when present) into `line`.
// False at the end of the data; a read error throws naming the file.
bool readWholeLine(IOHandle* in, const std::string& name, const std::string& path, std::string& line) {
  line.clear();
  char buf[65536];
  for (;;) {
    const int64_t n = in->read_until(buf, int64_t(sizeof buf), '\n');
    if (n < 0 || in->error() != 0)
      throw std::runtime_error(name + ": " + path + ": " + in->strerror());
    if (n == 0) return !line.empty();
    line.append(buf, size_t(n));
    if (buf[n - 1] == '\n') return true;
  }
}

// Streams the data lines of one input VCF as merge records.
class MergeInput {
 public:
  MergeInput(const std::string& name, const std::string& path, const ContigMap& contigs)
      : name_(name), path_(path), contigs_(contigs) {}

  // Read from end to end: a compressed input is inflated ahead on `pool`.
  void open(VCFHeader& header, thread_coop* pool) {
    in_.reset(IOHandle::create(path_.c_str(), "r"));
    if (!in_) throw std::runtime_error("Failed to open file " + path_ + ", " + std::strerror(errno));
    if (auto* bgzf = dynamic_cast<BGZFHandle*>(in_.get()); bgzf && pool && bgzf->set_threads(pool) < 0)
      throw std::runtime_error(name_ + ": " + path_ + ": " + bgzf->strerror());
    header.read(in_.get());
    if (in_->error() != 0) throw std::runtime_error(name_ + ": " + path_ + ": " + in_->strerror());
  }

  // The next data line into `r` (its masked span from `maskExt` when
  // `mask`); false at the end. Header lines are passed over.
  bool next(Pelwick::MergeRecord& r, bool mask, int32_t maskExt, std::string* filter) {
    do {
      if (!readWholeLine(in_.get(), name_, path_, r.text)) return false;
    } while (r.text[0] == '#');
    // A last line without its newline still ends a line in the output.
    if (r.text.back() != '\n') r.text.push_back('\n');
    work_.assign(r.text, 0, r.text.size() - 1);
    VCFLine line;
    if (line.parse(work_.data()) != 0)
      throw std::runtime_error(name_ + ": malformed VCF line in " + path_ + ": " + r.text.substr(0, 200));
    const auto it = contigs_.find(line.text);
    if (it == contigs_.end())
      throw std::runtime_error(name_ + ": contig " + line.text + " of " + path_ + " is not in the reference");
    r.contig = int32_t(it->second);
    r.begin = line.pos;
    r.end = line.end;
    if (mask) {
      const auto span = svMaskRange(line, maskExt);
      r.maskBegin = span.first;
      r.maskEnd = span.second;
    }
    if (filter) *filter = line.column(VCFLine::kFilter);
    return true;
  }

 private:
  std::string name_, path_;
  const ContigMap& contigs_;
  std::unique_ptr<IOHandle> in_;
  std::string work_;
};

bool overlapsMask(const Pelwick::MergeRecord& snv, const Pelwick::MergeRecord* sv) {
  return sv && sv->contig == snv.contig && int64_t(sv->maskEnd) > int64_t(snv.begin) &&
         int64_t(sv->maskBegin) < int64_t(snv.end);
}

}  // namespace

std::pair<int32_t, int32_t> svMaskRange(const VCFLine& line, int32_t extension) {
  int64_t begin = line.pos, end = line.end;
  const char* info = line.column(VCFLine::kInfo);
  // The first entry that is END itself; CIEND= and the like do not count.
  for (const char* e = info; *e;) {
    if (std::strncmp(e, "END=", 4) == 0) {
      end = std::strtoll(e + 4, nullptr, 10);
      break;
    }
    const char* semi = std::strchr(e, ';');
    if (!semi) break;
    e = semi + 1;
  }
  if (std::strstr(info, "IMPRECISE")) {
    if (const char* p = std::strstr(info, "CIPOS=")) {
      begin += std::strtoll(p + 6, nullptr, 10);
      if (begin < 0) begin = 0;
    }
    if (const char* p = std::strstr(info, "CIEND=")) {
      if (const char* comma = std::strchr(p, ',')) {
        end += std::strtoll(comma + 1, nullptr, 10);
        if (end < 0) end = 0;
      }
    }
  }
  begin = begin > extension ? begin - extension : 0;
  end += extension;
  const auto clamp = [](int64_t v) { return int32_t(std::min<int64_t>(v, INT32_MAX)); };
  return {clamp(begin), clamp(end)};
}

int removeWithIndexes(const std::string& path) {
  std::vector<std::string> names{path};
  index_names::Format format;
  if (index_names::format_of(path, &format))
    for (std::string& index : index_names::written(path, format)) names.push_back(std::move(index));
  for (const std::string& f : names) {
    // An output of the run is still under its temporary name.
    if (outputs::discard(f)) continue;
    // An index name holds the run's own index only when the run made it
    // there; anything else at such a name is someone else's.
    if (f != path && !cleanup::made(f)) continue;
    if (::unlink(f.c_str()) != 0) return -1;
    cleanup::drop_path(f);
  }
  return 0;
}

void Pelwick::finish() {
  if (context->mode == kModeHelp || context->mode == kModeNonTraversal) return;
  TNsv::OncoSVAlgoParam copy;
  int32_t tumorIndex = -1;
  bool svWanted = false;
  if (svDetector) {
    auto* sv = static_cast<TNsv*>(svDetector.get());
    copy = sv->param;
    tumorIndex = sv->tumorIndex;
    sv->finish();
    dataPath = sv->dataPath;
    matePath = sv->matePath;
    svDetector.reset();
    svWanted = true;
  } else if (settings.solver) {
    // Only the samples are resolved: the detector's init would open sorters
    // on the given evidence paths, and dropping them unfinished would write
    // header-only files over the evidence.
    TNsv probe(context, name, svParam, svInputs);
    copy = probe.param;
    tumorIndex = probe.tumorIndex;
    svWanted = true;
  }
  if (snvDetector) {
    snvDetector->finish();
    snvVcfPath = static_cast<DAzideduveduNovo*>(snvDetector.get())->outputPath;
    snvDetector.reset();
  }
  if (context->mode == kModeSharded) return;
  // The temporaries stay registered until the merge is done: a failure from
  // here on leaves none of them.
  if (svWanted) {
    if (snvInputs.outputPath.empty()) registerTemporary(snvVcfPath);
    if (svInputs.dataPath.empty()) registerTemporary(dataPath);
    if (svInputs.matePath.empty()) registerTemporary(matePath);
    runSVStage(tumorIndex, copy);
  }
  mergeOutputs();
}

void Pelwick::runSVStage(int32_t tumorIndex, const TNsv::OncoSVAlgoParam& copy) {
  if (settings.sv_disabled) return;
  std::vector<std::string> pileups;
  if (settings.output_sv_pileup) pileups = {"sv_normal_pileup", "sv_tumor_pileup"};
  svVcfPath = Algo::tempfile(context->tmpdir, outputs::temp_stem(context->tmpdir, outputPath) + "_sv.vcf.gz", 7);
  registerTemporary(svVcfPath);
  notePart(svVcfPath, context->tmpdir, outputPath);
  // Named from the user's output, like the stage's VCF: a message that quotes
  // the aligner's files then names the output they were for.
  const std::string mapPrefix =
      Algo::tempfile(context->tmpdir, outputs::temp_stem(context->tmpdir, outputPath) + "_sv_map", 0);
  notePart(mapPrefix, context->tmpdir, outputPath);
  std::vector<Contig> contigs;
  ContigMap index;
  context->reference->getContigs(contigs, index);
  RunSvDetection(name, context->pool, dataPath, matePath, svVcfPath, svParam, {svInputs.normalSample, svInputs.tumorSample},
                 settings.sv_map_cmd ? settings.sv_map_cmd->c_str() : nullptr, context->reference->path().c_str(),
                 mapPrefix, pileups, contigs, settings.sv_debug ? 1 : 0, context->reference, context->reads,
                 tumorIndex, copy, context->tmpdir);
}

void Pelwick::mergeOutputs() {
  if (settings.sv_disabled) return;
  std::vector<Contig> contigs;
  ContigMap index;
  context->reference->getContigs(contigs, index);
  mergeCallSets(name, snvVcfPath, svVcfPath, outputPath, contigs, index, settings.sv_mask_ext, context->pool);
  if (settings.keep_tmp_output) return;
  // Removal failures leave the file; the calls are already complete.
  if (snvInputs.outputPath.empty() && !snvVcfPath.empty()) removeWithIndexes(snvVcfPath);
  removeWithIndexes(svVcfPath);
  if (svInputs.dataPath.empty() && !dataPath.empty()) removeWithIndexes(dataPath);
  if (svInputs.matePath.empty() && !matePath.empty()) removeWithIndexes(matePath);
}

void Pelwick::mergeCallSets(const std::string& name, const std::string& snvPath, const std::string& svPath,
                            const std::string& outPath, const std::vector<Contig>& contigs,
                            const ContigMap& contigIndex, int32_t maskExt, thread_coop* pool) {
  MergeInput snvIn(name, snvPath, contigIndex), svIn(name, svPath, contigIndex);
  VCFHeader header, svHeader;
  snvIn.open(header, pool);
  svIn.open(svHeader, pool);
  // The records keep their own sample columns; only definitions are taken.
  svHeader.samples.clear();
  std::vector<int> sampleMap;
  header.merge(svHeader, sampleMap);

  // Only the passing SV calls are held; the SNV/indel calls are streamed.
  std::deque<MergeRecord> sv;
  {
    MergeRecord r;
    std::string filter;
    while (svIn.next(r, true, maskExt, &filter))
      if (filter == "." || filter == "PASS") sv.push_back(std::move(r));
  }
  // Equal keys keep their file order, so the output never varies.
  std::stable_sort(sv.begin(), sv.end(), [](const MergeRecord& a, const MergeRecord& b) {
    return a.contig != b.contig ? a.contig < b.contig : a.begin < b.begin;
  });

  VCFWriter writer(name);
  writer.setThreads(pool);
  writer.open(outPath);
  writer.writeHeader(header);
  int32_t current = -1;
  MergeRecord snv, prev, last;
  MergeRecord* before = nullptr;  // the SV record written before `after`
  MergeRecord* after = nullptr;   // the last SV record written
  auto masked = [&](const MergeRecord& r, const MergeRecord* next) {
    return maskExt != 0 && (overlapsMask(r, after) || overlapsMask(r, next));
  };
  bool haveSnv = snvIn.next(snv, false, 0, nullptr);
  while (haveSnv && !sv.empty()) {
    const MergeRecord& next = sv.front();
    if (snv.contig < next.contig || (snv.contig == next.contig && snv.begin < next.begin)) {
      if (!masked(snv, &next)) writeMergeRecord(snv, writer, current, contigs);
      haveSnv = snvIn.next(snv, false, 0, nullptr);
    } else {
      writeMergeRecord(next, writer, current, contigs);
      // Two slots take turns so that the last two written stay at hand.
      MergeRecord& slot = after == &last ? prev : last;
      slot = std::move(sv.front());
      sv.pop_front();
      before = after;
      after = &slot;
    }
  }
  // The SV records ran out: the last two written mask what remains.
  while (haveSnv) {
    const bool drop = maskExt != 0 && (overlapsMask(snv, before) || overlapsMask(snv, after));
    if (!drop) writeMergeRecord(snv, writer, current, contigs);
    haveSnv = snvIn.next(snv, false, 0, nullptr);
  }
  for (const MergeRecord& r : sv) writeMergeRecord(r, writer, current, contigs);
  writer.fileContig();
  writer.close();
}

void Pelwick::writeMergeRecord(const MergeRecord& record, VCFWriter& writer, int32_t& current,
                               const std::vector<Contig>& contigs) {
  if (record.contig != current) {
    writer.fileContig();
    writer.beginContig(contigs[size_t(record.contig)].name);
    current = record.contig;
  }
  IOHandle* out = writer.output();
  if (out->write(record.text.data(), int64_t(record.text.size())) < 0)
    throw std::runtime_error(qv::format(ERRFMT("%s: Failed to write to file %s, %s\n"), writer.name().c_str(),
                                        writer.path().c_str(), out->strerror()));
  // The one record extent every index writer files a line under.
  const char* chrom = nullptr;
  size_t chromLength = 0;
  int64_t begin = record.begin, end = record.end;
  vcf_line_extent(record.text.data(), record.text.size(), &chrom, &chromLength, &begin, &end);
  writer.indexRecord(uint32_t(begin), uint32_t(end));
}
