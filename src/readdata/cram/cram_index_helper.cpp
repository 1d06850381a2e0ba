/*
 * Makes the indexes of a CRAM file in two ways. convertCraiToBai() reads a finished ".crai" and
 * builds the ".bai" from its lines, while CramIndexHelper takes entries through add(), queues
 * them, and lets flush() pass each one to whichever of the two indexes is wanted. Both number the
 * slices of a container by counting changes, so lines and entries have to come in file order.
 * close() completes the files and throws on failure; the destructor calls it too but can only
 * print.
 */
#include "readdata/cram/cram_index_helper.h"

#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "base/error_format.h"
#include "output/index_names.h"
#include "output/output_file.h"
#include "base/strfmt.h"
#include "base/thread_reserve.h"
#include "readdata/bam/bam_index.h"
#include "readdata/cram/cram_handle.h"

namespace {

bool ends_with(const std::string& s, const char* suffix) {
  const size_t n = strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// Z_ERRNO says that a system call failed, and only errno tells why, so this has to run before
// another call changes errno.
std::string gz_reason(gzFile f) {
  int code = 0;
  const char* msg = gzerror(f, &code);
  return code == Z_ERRNO ? std::string(strerror(errno)) : std::string(msg ? msg : "");
}

// A write of the .crai that failed for want of memory (zlib's own mark, or
// ENOMEM) is the system's refusal, said as such: under a memory limit it
// is one more part giving up, and the run says the refusal alone.
void refusedIfNoMemory(const std::string& path, int code) {
  if (code == Z_MEM_ERROR || (code == Z_ERRNO && errno == ENOMEM))
    cramRefusedIfNoMemory(ENOMEM, "writing", outputs::user_name(path));
}

// Slice numbers within a container: a new container starts at 0, a new
// slice offset in the same container counts on.
struct SliceNumbering {
  // No file offset is -1, so the first call starts a container. The pairs (1000, 200), (1000,
  // 200), (1000, 900), (5000, 200) get the numbers 0, 0, 1, 0: the repeated pair is one slice
  // listed for another reference. The third returns 1000 * 65536 + 1 = 65536001.
  int64_t container = -1;
  int32_t slice = -1;
  int32_t number = 0;
  uint64_t next(int64_t c, int32_t s) {
    if (c != container) {
      number = 0;
    } else if (s != slice) {
      ++number;
    }
    container = c;
    slice = s;
    return (uint64_t(c) << 16) + uint64_t(number);
  }
};

}  // namespace

void convertCraiToBai(const char* crai, const char* bai, int nRef,
                      const std::vector<std::array<int64_t, 2>>* counts) {
  // gzopen leaves errno at 0 when it fails for want of memory, which the message below relies on.
  errno = 0;
  gzFile in = gzopen(crai, "rb");
  if (!in)
    throw std::runtime_error(
        qv::format(ERRFMT("Failed to open file %s, %s\n"), crai, errno ? strerror(errno) : " Out of memory"));
  auto* index = new BamIndex(bai, 1, nullptr, nRef);
  auto* helper = new BamIndexHelper(index, 0);
  SliceNumbering numbering;
  uint64_t last = 0;
  size_t entry = 0;
  bool out_of_range = false;
  char line[1024];
  std::string text;
  while (gzgets(in, line, sizeof line)) {
    text += line;
    // gzgets returns at most 1023 characters, so a longer line arrives in pieces that are joined
    // until its newline, or the end of the file, is reached.
    if (text.empty() || (text.back() != '\n' && !gzeof(in))) continue;
    int refid = 0, start = 0, span = 0, slice = 0, size = 0;
    long long container = 0;
    const int n = sscanf(text.c_str(), "%d\t%d\t%d\t%lld\t%d\t%d", &refid, &start, &span, &container, &slice, &size);
    text.clear();
    // Skipped before `entry` advances, so a line that does not parse uses up none of the counts.
    if (n != 6) continue;
    // From 1-based start to a 0-based, half-open range: start 101 with span 50 becomes [100, 150).
    const int32_t beg = start - 1;
    last = numbering.next(container, slice);
    const size_t k = entry++;
    // Without counts for this line, it stands for one mapped record.
    const std::array<int64_t, 2> rc = counts && k < counts->size() ? (*counts)[k] : std::array<int64_t, 2>{1, 0};
    if (helper->addRecords(refid, beg, beg + span, last, uint64_t(rc[0]), uint64_t(rc[1])) == -2) {
      fprintf(stderr, "Read with refID %d alignments (%u, %u) are out of range for bam index\n", refid,
              unsigned(start), unsigned(beg + span));
      out_of_range = true;
      break;
    }
    // Tested after the line was added, so `last` already holds the offset of the first slice
    // without a reference when finish() gets it.
    if (refid < 0) break;
  }
  gzclose(in);
  // An index with a line out of range is not finished but marked below. The helper works on the
  // index, so it goes first.
  if (!out_of_range) helper->finish(int64_t(last), 0);
  delete helper;
  if (out_of_range) index->buildState = -2;
  delete index;  // saves the ".bai", or reports why it does not
}

CramIndexHelper::CramIndexHelper(const char* cram, int nRef, const char* indexName)
    : cramPath_(cram), nRef_(nRef) {
  // A CRAM writer's indexes: the .crai, then the .bai.
  const std::vector<std::string> written = index_names::written(cramPath_, index_names::Format::kCram);
  craiPath = written[0];
  baiPath = written[1];
  // A null name keeps both paths. A given name selects one index by its ending, and an empty one
  // selects neither.
  if (indexName) {
    const std::string name = indexName;
    craiPath.clear();
    baiPath.clear();
    if (ends_with(name, ".bai"))
      baiPath = name;
    else if (ends_with(name, ".crai"))
      craiPath = name;
    else if (!name.empty())
      throw std::invalid_argument(qv::format(ERRFMT("Invalid cram index file name %s\n"), name.c_str()));
  }
  if (!craiPath.empty()) {
    errno = 0;
    const int fd = outputs::open(craiPath);
    // A failed gzdopen does not take over the descriptor, so it is closed here. The leading :: is
    // needed because the class has a close() of its own.
    if (fd >= 0 && !(crai_ = gzdopen(fd, "wb"))) ::close(fd);
    // If the open itself failed, only ENOMEM means memory. If gzdopen failed, errno still at 0
    // means the same, as zlib need not set it.
    if (!crai_ && (fd < 0 ? errno == ENOMEM : (errno == 0 || errno == ENOMEM)))
      cramRefusedIfNoMemory(ENOMEM, "writing", outputs::user_name(craiPath));
    if (!crai_)
      throw std::runtime_error(qv::format(ERRFMT("Failed to open file %s, %s\n"), craiPath.c_str(),
                                          errno ? strerror(errno) : " Out of memory"));
  }
  if (!baiPath.empty()) {
    bai_ = new BamIndex(baiPath, 1, nullptr, nRef_);
    builder_ = new BamIndexHelper(bai_, 0);
  }
}

CramIndexHelper::~CramIndexHelper() {
  try {
    close();
  } catch (const resource_refused&) {
    // Only a run that is failing already gets here without close(): a
    // refusal of memory on its way out is the one that run says, or will.
  } catch (const std::exception& e) {
    // A destructor cannot raise: callers that must see it call close().
    fputs(e.what(), stderr);
  }
  // Still set only if close() threw before reaching the file, for example from flush(). After a
  // full close() all three pointers are null and nothing is left to do.
  if (crai_) gzclose(static_cast<gzFile>(crai_));
  delete builder_;
  delete bai_;
}

// Numbers slices as SliceNumbering does, so a ".bai" made while writing agrees with one converted
// from the ".crai". The state is kept in members because a container's entries may be spread over
// several flushes.
uint64_t CramIndexHelper::virtualOffset(const CraiEntry& e) {
  if (e.container != prevContainer_) {
    sliceNumber_ = 0;
  } else if (e.slice != prevSlice_) {
    ++sliceNumber_;
  }
  prevContainer_ = e.container;
  prevSlice_ = e.slice;
  return (uint64_t(e.container) << 16) + uint64_t(sliceNumber_);
}

// Entries are written in batches of 1024, so a write error may show up in a later add() or only in
// close().
void CramIndexHelper::add(const CraiEntry& e) {
  pending_.push_back(e);
  if (pending_.size() >= 1024) flush();
}

void CramIndexHelper::flush() {
  for (const CraiEntry& e : pending_) {
    if (crai_) {
      auto* f = static_cast<gzFile>(crai_);
      // The entry's start is 0-based and the ".crai" is 1-based, hence the + 1.
      if (gzprintf(f, "%d\t%d\t%d\t%" PRId64 "\t%d\t%d\n", e.refid, e.start + 1, e.span, e.container, e.slice,
                   e.size) <= 0) {
        int code = 0;
        gzerror(f, &code);
        refusedIfNoMemory(craiPath, code);
        throw std::runtime_error(
            qv::format(ERRFMT("Failed to write to file %s, %s\n"), craiPath.c_str(), gz_reason(f).c_str()));
      }
    }
    if (builder_) {
      lastOffset_ = int64_t(virtualOffset(e));
      if (builder_->addRecords(e.refid, e.start, e.start + e.span, uint64_t(lastOffset_), uint64_t(e.mapped),
                               uint64_t(e.unmapped)) == -2) {
        // A range the ".bai" cannot hold ends that index alone: with builder_ null, the entries
        // that follow still go to the ".crai".
        delete builder_;
        builder_ = nullptr;
        bai_->buildState = -2;
        delete bai_;  // reports the skip
        bai_ = nullptr;
      }
    }
  }
  pending_.clear();
}

void CramIndexHelper::close() {
  if (closed_) return;
  // Set before any step that can throw, so the destructor does not repeat a close() that failed.
  closed_ = true;
  flush();
  if (crai_) {
    auto* f = static_cast<gzFile>(crai_);
    // gzclose frees the handle even when it reports an error, so the member is cleared first to
    // keep the destructor from closing it again.
    crai_ = nullptr;
    errno = 0;
    const int rc = gzclose(f);
    if (rc != Z_OK) refusedIfNoMemory(craiPath, rc);
    if (rc != Z_OK)
      throw std::runtime_error(qv::format(ERRFMT("Failed to write to file %s, %s\n"), craiPath.c_str(),
                                          rc == Z_ERRNO ? strerror(errno) : "gzip stream error"));
  }
  // finish() has to come before the index is deleted, since the deletion is what saves it.
  if (builder_) {
    builder_->finish(lastOffset_, 0);
    delete builder_;
    builder_ = nullptr;
    delete bai_;  // saves the ".bai"
    bai_ = nullptr;
  }
}

// Partial indexes cannot be joined here: this and merge() throw on every call, and entries come in
// through add() alone.
int32_t CramIndexHelper::merge_one(BamIndexBaseHelper*, int32_t, int64_t, int) {
  throw std::runtime_error("CramIndexHelper::merge_one not implemented");
}

void CramIndexHelper::merge(BamIndexBaseHelper*, int64_t) {
  throw std::runtime_error("CramIndexHelper::merge not implemented");
}
