#include "readdata/vcf/vcf_sorter.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <future>
#include <queue>
#include <stdexcept>

#include "output/cleanup_registry.h"
#include "base/error_format.h"
#include "output/output_file.h"
#include "base/profile.h"
#include "base/strfmt.h"
#include "base/thread_coop.h"
#include "readdata/index/genome_index.h"
#include "readdata/index/index_vcf.h"
#include "readdata/io/iohandle.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_writer.h"

namespace {

constexpr size_t kChunkTextBlock = 1048576;
constexpr size_t kFetchTextBlock = 524288;

std::string cannotOpen(const std::string& who, const std::string& path, int err) {
  return who + ": Cannot not open file " + path + ", " + std::strerror(err);
}

// A failure to `what` one of the sorter's own files, named as the output it
// is for (its chunks, sorted chunks and group files carry nothing of it).
std::runtime_error failedOn(const std::string& who, const char* what, const std::string& file, int err) {
  return std::runtime_error(qv::format(ERRFMT("%s: Failed to %s %s: %s\n"), who.c_str(), what,
                                       outputs::user_name(file).c_str(), std::strerror(err)));
}

// One record of a chunk or merge input: the text stays in a block owned by
// the reader, terminated by a zero byte; `length` includes the newline.
// [begin, end) is the record's extent in the output index (merge inputs only).
struct Entry {
  int32_t contig;
  int32_t pos;
  int32_t length;
  uint32_t begin;
  uint32_t end;
  const char* text;
};

bool entryLess(const Entry& a, const Entry& b) {
  if (a.contig != b.contig) return a.contig < b.contig;
  if (a.pos != b.pos) return a.pos < b.pos;
  return std::strcmp(a.text, b.text) < 0;
}

// POS of a record line: the decimal digits right after the first tab, up to
// the next tab or the line's end, from 0 (a telomere) to 2^31 - 1. -1 when the
// text is anything else (empty, signed, not a number, too large): a silently
// truncated or wrapped position would put the record in the wrong place.
int64_t parsePos(const char* p, const char* end) {
  const char* start = p;
  int64_t v = 0;
  for (; p < end && *p >= '0' && *p <= '9'; ++p) {
    v = v * 10 + (*p - '0');
    if (v > INT32_MAX) return -1;
  }
  if (p == start || (p < end && *p != '\t' && *p != '\n' && *p != '\r')) return -1;
  return v;
}

// The error for a line whose POS parsePos rejects.
std::runtime_error badPosition(const std::string& who, const char* afterTab, const char* end, int64_t lineNumber,
                               const std::string& path) {
  const char* p = afterTab;
  while (p < end && *p != '\t' && *p != '\n' && *p != '\r' && p - afterTab < 64) ++p;
  return std::runtime_error(qv::format(ERRFMT("%s: Invalid position '%.*s' at line %ld of file %s\n"), who.c_str(),
                                       int(p - afterTab), afterTab, long(lineNumber), path.c_str()));
}

// The index extent of a stored record line (length includes the newline),
// clipped to what the contig indexes hold.
void setExtent(Entry& e) {
  const char* chrom;
  size_t chromLength;
  int64_t b, x;
  if (!vcf_line_extent(e.text, size_t(e.length), &chrom, &chromLength, &b, &x)) {
    // Fewer than four columns: the record covers its position only.
    b = e.pos > 0 ? e.pos - 1 : 0;
    x = b + 1;
  }
  e.begin = uint32_t(b);
  e.end = uint32_t(std::min<int64_t>(x, UINT32_MAX));
}

// Reads one whole line (any length) of an IOHandle; -1 on a read failure.
int64_t readLine(IOHandle* in, std::string& line) {
  line.clear();
  char buf[1024];
  while (true) {
    int64_t n = in->read_until(buf, sizeof buf - 1, '\n');
    if (n < 0) return -1;
    if (n == 0) break;
    line.append(buf, size_t(n));
    if (buf[n - 1] == '\n') break;
  }
  return int64_t(line.size());
}

}  // namespace

std::string uniqueTempFile(const std::string& dir, const std::string& path, const std::string& ending) {
  std::string d = dir;
  const size_t slash = path.rfind('/');
  if (d.empty()) d = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  int endingLength = 0;
  std::string name = outputs::temp_template(d, base + "_", ending, &endingLength);
  int fd = cleanup::make_temp(name, endingLength);
  if (fd < 0) {
    int e = errno;
    throw std::runtime_error(qv::format(ERRFMT("Failed to create temporary file %s: %s\n"), name.c_str(), std::strerror(e)));
  }
  ::close(fd);
  return name;
}

void readVcfHeaderFile(const std::string& path, VCFHeader& header) {
  std::unique_ptr<IOHandle> in(IOHandle::create(path.c_str(), "r"));
  if (!in) {
    int e = errno;
    throw std::runtime_error(qv::format(ERRFMT("Failed to open file %s: %s"), path.c_str(), std::strerror(e)));
  }
  if (header.read(in.get()) < 0 || in->error() != 0)
    throw std::runtime_error(qv::format(ERRFMT("Failed to read file %s: %s"), path.c_str(), in->strerror()));
}

std::string readVcfHeaderText(const std::string& path) {
  std::unique_ptr<IOHandle> in(IOHandle::create(path.c_str(), "r"));
  if (!in) {
    int e = errno;
    throw std::runtime_error(qv::format(ERRFMT("Failed to open file %s: %s"), path.c_str(), std::strerror(e)));
  }
  std::string text, line;
  while (true) {
    const int64_t n = readLine(in.get(), line);
    if (n < 0 || in->error() != 0)
      throw std::runtime_error(qv::format(ERRFMT("Failed to read file %s: %s"), path.c_str(), in->strerror()));
    if (n == 0 || line[0] != '#') break;
    text += line;
    if (text.back() != '\n') text += '\n';
  }
  return text;
}

// ------------------------------------------------------------------ chunk sort

void sortChunkFile(const std::string& name, const std::string& path, const std::map<std::string, int32_t>& contigMap) {
  FILE* in = std::fopen(path.c_str(), "r");
  if (!in) throw std::invalid_argument(cannotOpen(name, path, errno));
  std::vector<std::unique_ptr<char[]>> blocks;
  size_t used = kChunkTextBlock;  // forces the first block
  size_t blockSize = 0;
  std::vector<Entry> entries;
  char* line = nullptr;
  size_t cap = 0;
  ssize_t n;
  auto cleanup = [&]() {
    std::free(line);
    std::fclose(in);
  };
  while ((n = getline(&line, &cap, in)) > 0) {
    if (line[0] == '#') continue;
    const char* tab = static_cast<const char*>(std::memchr(line, '\t', size_t(n)));
    if (!tab) {
      cleanup();
      throw std::runtime_error(name + ": " + path + " is in incorrect format or corrupted");
    }
    auto it = contigMap.find(std::string(line, size_t(tab - line)));
    if (it == contigMap.end()) continue;
    const bool newline = line[n - 1] == '\n';
    const size_t need = size_t(n) + (newline ? 0 : 1) + 1;
    if (used + need > blockSize) {
      blockSize = std::max(kChunkTextBlock, need);
      blocks.emplace_back(new char[blockSize]);
      used = 0;
    }
    char* dst = blocks.back().get() + used;
    std::memcpy(dst, line, size_t(n));
    size_t len = size_t(n);
    if (!newline) dst[len++] = '\n';
    dst[len] = 0;
    used += len + 1;
    // Positions were checked when the line was routed into the chunk.
    const int64_t pos = parsePos(dst + (tab - line) + 1, dst + len);
    if (pos < 0) {
      cleanup();
      throw std::runtime_error(name + ": " + path + " is in incorrect format or corrupted");
    }
    entries.push_back({it->second, int32_t(pos), int32_t(len), 0, 0, dst});
  }
  const bool readError = std::ferror(in);
  const int readErrno = errno;
  cleanup();
  if (readError) throw failedOn(name, "read back", path, readErrno);
  std::sort(entries.begin(), entries.end(), entryLess);

  // The sorted text goes to a new file of its own beside the chunk, never a
  // name derived from the chunk's (anyone may make that one first in a
  // shared folder), and takes the chunk's name when complete.
  const size_t slash = path.rfind('/');
  std::string tmp =
      outputs::temp_template(slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash), "", "");
  const int fd = cleanup::make_temp(tmp);
  FILE* out = fd < 0 ? nullptr : fdopen(fd, "w");
  if (!out) {
    const int err = errno;
    if (fd >= 0) {
      ::close(fd);
      cleanup::remove(tmp);
    }
    throw std::invalid_argument(cannotOpen(name, outputs::user_name(path), err));
  }
  outputs::note_part(tmp, path);
  for (const Entry& e : entries) {
    if (std::fwrite(e.text, 1, size_t(e.length), out) != size_t(e.length)) {
      int err = errno;
      std::fclose(out);
      cleanup::remove(tmp);
      throw failedOn(name, "write to", tmp, err);
    }
  }
  if (std::fclose(out) != 0) {
    int err = errno;
    cleanup::remove(tmp);
    throw failedOn(name, "close file", tmp, err);
  }
  if (std::rename(tmp.c_str(), path.c_str()) == 0) cleanup::drop_path(tmp);
  else {
    int err = errno;
    cleanup::remove(tmp);
    throw failedOn(name, "close file", path, err);
  }
}

// ------------------------------------------------------------------ file merger

namespace {

// The buffered reading state of one merge input: a batch of records whose
// text fills one block; the next batch is read when the batch is used up.
class FetchState {
 public:
  FetchState(IOHandle* in, std::string path, const std::map<std::string, int32_t>* map, int index)
      : in_(in), path_(std::move(path)), map_(map), index_(index) {}

  // Makes the next record current; false when the input is exhausted.
  bool next() {
    if (!entries_.empty()) entries_.pop_front();
    if (entries_.empty() && !fill()) return false;
    return true;
  }
  const Entry& current() const { return entries_.front(); }
  int index() const { return index_; }

 private:
  bool fill() {
    if (!in_) return false;
    used_ = 0;
    if (held_.empty()) {
      if (!readOne()) {
        release();
        return !entries_.empty();
      }
    }
    // The held line always fits into a fresh block (grown when needed).
    while (!held_.empty()) {
      if (block_.size() < held_.size() + 1 && used_ == 0) block_.resize(held_.size() + 1);
      if (used_ + held_.size() + 1 > block_.size()) break;
      store();
      if (!readOne()) {
        release();
        break;
      }
    }
    return !entries_.empty();
  }

  // Reads the next record line into held_ (header lines skipped); false at
  // the end of the input.
  bool readOne() {
    held_.clear();
    while (true) {
      int64_t n = readLine(in_.get(), line_);
      if (n < 0) throw std::runtime_error("VcfHandle: " + std::string(in_->strerror()));
      if (n == 0) return false;
      ++lineNumber_;
      if (line_[0] == '#') continue;
      if (line_.back() != '\n') line_ += '\n';
      size_t tab = line_.find('\t');
      if (tab == std::string::npos) throw std::runtime_error("VcfHandle: " + path_ + " is in incorrect format or corrupted");
      auto it = map_->find(line_.substr(0, tab));
      if (it == map_->end()) continue;
      const char* afterTab = line_.data() + tab + 1;
      const char* lineEnd = line_.data() + line_.size();
      heldPos_ = parsePos(afterTab, lineEnd);
      if (heldPos_ < 0) throw badPosition("VcfHandle", afterTab, lineEnd, lineNumber_, path_);
      heldContig_ = it->second;
      held_.swap(line_);
      return true;
    }
  }

  void store() {
    char* dst = block_.data() + used_;
    std::memcpy(dst, held_.data(), held_.size());
    dst[held_.size()] = 0;
    Entry e{heldContig_, int32_t(heldPos_), int32_t(held_.size()), 0, 0, dst};
    setExtent(e);
    entries_.push_back(e);
    used_ += held_.size() + 1;
    held_.clear();
  }

  void release() {
    in_.reset();
    line_.clear();
    line_.shrink_to_fit();
  }

  std::unique_ptr<IOHandle> in_;
  std::string path_;
  const std::map<std::string, int32_t>* map_;
  int index_;
  std::string line_;
  std::string held_;
  int32_t heldContig_ = 0;
  int64_t heldPos_ = 0;
  int64_t lineNumber_ = 0;
  std::vector<char> block_ = std::vector<char>(kFetchTextBlock);
  size_t used_ = 0;
  std::deque<Entry> entries_;
};

struct FetchGreater {
  bool operator()(const FetchState* a, const FetchState* b) const {
    if (entryLess(b->current(), a->current())) return true;
    if (entryLess(a->current(), b->current())) return false;
    return a->index() > b->index();
  }
};

}  // namespace

void VcfFileMerger(const std::string& name, const std::vector<Contig>& contigs, const std::vector<std::string>& inputs,
                   const std::string& output, VCFHeader* header) {
  std::map<std::string, int32_t> map;
  for (size_t i = 0; i < contigs.size(); ++i) map[contigs[i].name] = int32_t(i);
  std::vector<std::unique_ptr<FetchState>> states;
  for (const std::string& p : inputs) {
    IOHandle* h = IOHandle::create(p.c_str(), "r");
    if (!h) throw std::runtime_error(cannotOpen("VcfHandle", p, errno));
    states.emplace_back(new FetchState(h, p, &map, int(states.size())));
  }
  VCFWriter writer(name);
  writer.open(output);
  writer.index()->setContigs(contigs);
  if (header) {
    writer.writeHeader(*header);
  } else {
    VCFHeader first;
    if (!inputs.empty()) readVcfHeaderFile(inputs[0], first);
    writer.writeHeader(first);
  }
  std::priority_queue<FetchState*, std::vector<FetchState*>, FetchGreater> queue;
  for (auto& s : states)
    if (s->next()) queue.push(s.get());
  int32_t contig = -1;
  IOHandle* out = writer.output();
  while (!queue.empty()) {
    FetchState* s = queue.top();
    queue.pop();
    const Entry& e = s->current();
    if (e.contig != contig) {
      writer.fileContig();
      contig = e.contig;
      writer.beginContig(contigs[size_t(contig)].name);
    }
    {
      VCFWriter::IndexEntry entry(&writer, e.begin, e.end);
      if (out->write(e.text, e.length) < 0)
        throw std::runtime_error(qv::format(ERRFMT("%s: Failed to write to %s: %s\n"), name.c_str(),
                                            outputs::user_name(output).c_str(), out->strerror()));
    }
    if (s->next()) queue.push(s);
  }
  writer.fileContig();
  writer.close();
}

// ------------------------------------------------------------------ sorter

VcfSorter::VcfSorter(const std::string& name, const std::vector<Contig>& contigs, const std::string& outputPath,
                     int32_t recordsPerChunk, int32_t groupCount)
    : name_(name),
      contigs_(&contigs),
      outputPath_(outputPath),
      recordsPerChunk_(recordsPerChunk > 0 ? recordsPerChunk : 1),
      groupCount_(groupCount > 0 ? groupCount : 1) {
  const int32_t n = int32_t(contigs.size());
  for (int32_t i = 0; i < n; ++i) contigMap_[contigs[size_t(i)].name] = i;
  groups_.resize(size_t(groupCount_));
  contigGroups_.resize(size_t(n));
  const int32_t g = groupCount_;
  int32_t c = 0;
  for (int32_t k = 0; k < g && c < n; ++k) {
    int32_t size = n / g + (k < n % g ? 1 : 0);
    for (int32_t j = 0; j < size && c < n; ++j) contigGroups_[size_t(c++)] = k;
  }
}

VcfSorter::~VcfSorter() {
  // Reached without finish(), the sort was abandoned (an error is passing):
  // writing the records routed so far would leave a complete-looking output.
  removeTemporaries();
}

void VcfSorter::removeTemporaries() {
  for (auto& group : groups_) {
    for (ChunkFile& c : group) {
      if (c.stream) std::fclose(c.stream);
      c.stream = nullptr;
      if (!c.path.empty()) cleanup::remove(c.path);
    }
  }
  groups_.clear();
}

void VcfSorter::notePart(const std::string& file) const {
  // In the run's temporary folder, a full disk is that folder's: the
  // output's own may have room.
  outputs::note_part(file, tempDir_.empty() ? outputPath_ : "temporary folder " + tempDir_);
}

void VcfSorter::setHeader(const VCFHeader& header) { header_ = std::make_unique<VCFHeader>(header); }

void VcfSorter::add(FILE* in, const std::string& source) {
  if (finished_) throw std::logic_error(name_ + ": records added after the sort finished");
  char* line = nullptr;
  size_t cap = 0;
  ssize_t n;
  int64_t lineNumber = 0;
  struct Free {
    char*& p;
    ~Free() { std::free(p); }
  } release{line};
  while ((n = getline(&line, &cap, in)) > 0) {
    ++lineNumber;
    if (line[0] == '#') continue;
    const char* tab = static_cast<const char*>(std::memchr(line, '\t', size_t(n)));
    if (!tab) continue;
    auto it = contigMap_.find(std::string(line, size_t(tab - line)));
    if (it == contigMap_.end()) continue;
    if (parsePos(tab + 1, line + n) < 0) throw badPosition(name_, tab + 1, line + n, lineNumber, source);
    const int32_t g = contigGroups_[size_t(it->second)];
    auto& chunks = groups_[size_t(g)];
    if (chunks.empty()) chunks.emplace_back();
    if (chunks.back().records >= recordsPerChunk_) {
      ChunkFile& last = chunks.back();
      if (last.stream) {
        FILE* f = last.stream;
        last.stream = nullptr;
        if (std::fclose(f) != 0) throw failedOn(name_, "close file", last.path, errno);
      }
      chunks.emplace_back();
    }
    ChunkFile& chunk = chunks.back();
    if (!chunk.stream) {
      const std::string stem = qv::format("%s_tmp_%d_%d", outputPath_.c_str(), g, int(chunks.size() - 1));
      chunk.path = uniqueTempFile(tempDir_, stem);
      notePart(chunk.path);
      chunk.stream = outputs::open_stream(chunk.path, "w");
      if (!chunk.stream) throw std::runtime_error(cannotOpen(name_, outputs::user_name(chunk.path), errno));
    }
    size_t len = size_t(n);
    if (std::fwrite(line, 1, len, chunk.stream) != len || (line[len - 1] != '\n' && std::fputc('\n', chunk.stream) == EOF))
      throw failedOn(name_, "write to", chunk.path, errno);
    chunk.records++;
  }
}

void VcfSorter::addFile(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) throw std::runtime_error(cannotOpen(name_, path, errno));
  try {
    add(f, path);
  } catch (...) {
    std::fclose(f);
    throw;
  }
  std::fclose(f);
}

void VcfSorter::merge() {
  ProfileTimer timer(get_profile_counter("vcfmerge"));
  VCFWriter writer(name_);
  writer.open(outputPath_);
  writer.index()->setContigs(*contigs_);
  if (!headerText_.empty()) {
    IOHandle* o = writer.output();
    if (o->write(headerText_.data(), int64_t(headerText_.size())) != int64_t(headerText_.size()) || o->error() != 0)
      throw std::runtime_error(qv::format(ERRFMT("%s: Failed to write vcf header to file %s, %s\n"), name_.c_str(),
                                          outputPath_.c_str(), o->strerror()));
  } else if (header_) {
    writer.writeHeader(*header_);
  } else {
    VCFHeader h;
    for (const Contig& c : *contigs_) {
      std::string len = qv::format("%d", int(c.length));
      h.addItem("contig", c.name, "length", len.c_str(), "assembly", "unknown", nullptr);
    }
    writer.writeHeader(h);
  }
  for (auto& group : groups_) {
    for (ChunkFile& c : group) {
      if (!c.stream) continue;
      FILE* f = c.stream;
      c.stream = nullptr;
      if (std::fclose(f) != 0) throw failedOn(name_, "close file", c.path, errno);
    }
  }
  {
    std::lock_guard<std::mutex> lk(mutex_);
    appendedGroups_ = 0;
    failed_ = false;
  }
  std::exception_ptr firstError;
  std::mutex errorMutex;
  auto runGroup = [&](Data* d) {
    try {
      mergeGroup(d);
    } catch (...) {
      {
        std::lock_guard<std::mutex> lk(errorMutex);
        if (!firstError) firstError = std::current_exception();
      }
      // Later groups wait for this one's turn: release them.
      std::lock_guard<std::mutex> lk(mutex_);
      failed_ = true;
      cond_.notify_all();
    }
  };
  const int32_t groupCount = int32_t(groups_.size());
  if (pool_) {
    std::vector<std::future<void>> futures;
    for (int32_t g = 0; g < groupCount; ++g) {
      Data* d = new Data(g, &writer);
      futures.push_back(pool_->submit([&runGroup, d] { runGroup(d); }));
    }
    // Every task refers to this frame: all of them finish before it is left.
    for (auto& f : futures) {
      pool_->run_tasks(0);
      f.wait();
    }
  } else {
    for (int32_t g = 0; g < groupCount && !failed_; ++g) runGroup(new Data(g, &writer));
  }
  if (firstError) std::rethrow_exception(firstError);
  writer.close();
  groups_.clear();
}

void VcfSorter::mergeGroup(Data* data) {
  std::unique_ptr<Data> d(data);
  const int32_t g = d->group;
  std::vector<ChunkFile>& chunks = groups_[size_t(g)];
  std::vector<std::string> paths;
  int64_t count = 0;
  std::string groupFile;
  const size_t outLen = outputPath_.size();
  const bool bgzfOutput = outLen >= 3 && outputPath_.compare(outLen - 3, 3, ".gz") == 0;
  // The group file and, once the merge has written it, its index: an index
  // name someone else took first (the merge then failed) is left to them.
  bool merged = false;
  auto removeGroupFiles = [&]() {
    if (groupFile.empty()) return;
    cleanup::remove(groupFile);
    if (merged) cleanup::remove(vcf_index_path(groupFile));
  };
  try {
    for (ChunkFile& c : chunks) {
      sortChunkFile(name_, c.path, contigMap_);
      paths.push_back(c.path);
      count += c.records;
    }
    if (count > 0) {
      // Blocks can only be copied from BGZF into BGZF: for a ".gz" output the
      // group is merged straight into a BGZF file (its unique name ends in
      // ".gz"), which saves a plain copy and a second pass over the group.
      groupFile = uniqueTempFile(tempDir_, outputPath_ + "_tmp_" + qv::format("%d", g), bgzfOutput ? ".gz" : "");
      notePart(groupFile);
      outputs::note_part(vcf_index_path(groupFile), groupFile);
      VcfFileMerger(name_, *contigs_, paths, groupFile, nullptr);
      merged = true;
      for (ChunkFile& c : chunks) {
        cleanup::remove(c.path);
        c.path.clear();
      }
    }
  } catch (...) {
    removeGroupFiles();
    throw;
  }
  std::unique_lock<std::mutex> lk(mutex_);
  cond_.wait(lk, [&] { return appendedGroups_ >= g || failed_; });
  if (appendedGroups_ < g) {
    // An earlier group failed; its error ends the sort.
    removeGroupFiles();
    throw std::runtime_error(name_ + ": sort abandoned");
  }
  try {
    if (count > 0 && !failed_) d->writer->merge(groupFile);
    removeGroupFiles();
  } catch (...) {
    removeGroupFiles();
    appendedGroups_++;
    cond_.notify_all();
    throw;
  }
  appendedGroups_++;
  cond_.notify_all();
}

void VcfSorter::finish() {
  if (finished_) return;
  finished_ = true;
  if (!groups_.empty()) merge();
  header_.reset();
}

void sortVcfFiles(const std::string& name, const std::vector<Contig>& contigs, const std::vector<std::string>& inputs,
                  const std::string& output, const std::string& tempDir, VCFHeader* header, thread_coop* pool,
                  bool keepHeaderText) {
  VcfSorter sorter(name, contigs, output, 1000000, 256);
  if (header) {
    sorter.setHeader(*header);
  } else if (!inputs.empty() && keepHeaderText) {
    sorter.setHeaderText(readVcfHeaderText(inputs[0]));
  } else if (!inputs.empty()) {
    VCFHeader first;
    readVcfHeaderFile(inputs[0], first);
    sorter.setHeader(first);
  }
  sorter.setTempDir(tempDir);
  sorter.setPool(pool);
  for (const std::string& p : inputs) sorter.addFile(p);
  sorter.finish();
}
