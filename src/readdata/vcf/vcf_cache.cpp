/*
 * Serves the lines of an indexed VCF that overlap a sliding window. A fetch drops blocks lying
 * before the window, then fill reads on from the stream position or asks the index where to seek;
 * line text goes into linked blocks and the parsed lines into a deque in the same order, from
 * which getRecords picks. A contig has to be selected before fetch yields lines. Since a running
 * window resumes at the current stream position, the header readers put that position back. Copies
 * have their own stream, window and counters but borrow the index, so they must not outlive their
 * source.
 */
#include "readdata/vcf/vcf_cache.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>

#include "base/error_format.h"
#include "base/strfmt.h"
#include "readdata/io/bgzf_handle.h"
#include "readdata/io/iohandle.h"
#include "readdata/vcf/vcf_fit.h"
#include "readdata/vcf/vcf_header.h"

// One text block: lines stored back to back, each ending in a NUL. The line
// count lets the window drop exactly the lines whose text it frees, also when
// equal positions straddle two blocks.
struct VCFCache::Block {
  Block* next;
  // Bytes of text stored, terminating NULs included; the next line is read at text() + used.
  int32_t used;
  // Room for text, without this header. freeBlock tells standard blocks from larger ones by it.
  int32_t capacity;
  uint32_t minPos;
  // Largest exclusive end among the block's lines. The block can go once this is at or below the
  // window's begin, whatever the order of the ends inside it.
  uint32_t maxEnd;
  int32_t lineCount;
  int32_t reserved;
  char* text() { return reinterpret_cast<char*>(this + 1); }
};

namespace {

constexpr int32_t kStandardBlockSize = 16384;
constexpr int64_t kDefaultMaxRecordSize = 16777216;
// Block capacities are 32-bit; larger settings are held to this.
constexpr int64_t kMaxRecordSizeCap = int64_t(1) << 30;
constexpr int32_t kStandardCapacity =
    kStandardBlockSize - static_cast<int32_t>(sizeof(VCFCache::Block));

int64_t g_maxRecordSize = kDefaultMaxRecordSize;
bool g_dumpStat = false;
std::once_flag g_settingsOnce;
std::mutex g_statsMutex;

// Runs once per process through g_settingsOnce, so changes to the environment after the first
// reader is opened have no effect.
void readSettings() {
  g_maxRecordSize = parseMaxVcfRecordSize(getenv("MAX_VCF_RECORD_SIZE"));
  if (const char* s = getenv("VCFCACHE_DUMPSTAT")) g_dumpStat = strtol(s, nullptr, 10) != 0;
}

// Standard blocks of this thread, reused across readers and windows.
struct FreeList {
  int count = 0;
  VCFCache::Block* head = nullptr;
  ~FreeList() {
    while (head) {
      VCFCache::Block* b = head;
      head = b->next;
      free(b);
    }
  }
};
// Thread-local, so taking and returning blocks needs no lock. A block joins the list of the thread
// that frees it.
thread_local FreeList t_freeList;

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// A gzip member without the BGZF extra field ("BC"): what gzip, not bgzip,
// writes. Local files only.
bool plainGzip(const char* path) {
  FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  unsigned char b[14] = {};
  const size_t n = std::fread(b, 1, sizeof b, f);
  std::fclose(f);
  // Flag bit 4 announces an extra field, whose first subfield id then stands at bytes 12 and 13.
  // BGZF writes "BC" there; a gzip header without it gives true.
  if (n < 4 || b[0] != 0x1f || b[1] != 0x8b) return false;
  return !((b[3] & 4) && n >= 14 && b[12] == 'B' && b[13] == 'C');
}

}  // namespace

// "16M" gives 16 * 1048576 = 16777216. One suffix letter is accepted and nothing after it: "16MB"
// falls back to the default.
int64_t parseMaxVcfRecordSize(const char* text) {
  if (!text) return kDefaultMaxRecordSize;
  char* e = nullptr;
  long long v = strtoll(text, &e, 10);
  if (e == text || v <= 0) return kDefaultMaxRecordSize;
  int64_t scale = 1;
  switch (*e) {
    case 'k': case 'K': scale = 1024; ++e; break;
    case 'm': case 'M': scale = 1048576; ++e; break;
    case 'g': case 'G': scale = 1073741824; ++e; break;
    default: break;
  }
  if (*e != '\0') return kDefaultMaxRecordSize;
  // Comparing with the cap divided by the scale keeps the product from overflowing: for "2G" the
  // test is 2 > 1, so the cap is returned without multiplying.
  return v > kMaxRecordSizeCap / scale ? kMaxRecordSizeCap : v * scale;
}

VCFCache::VCFCache(const char* path) : path_(path) {
  std::call_once(g_settingsOnce, readSettings);
  // Cleared first, so that a stale errno from earlier work is not reported as the reason this open
  // failed.
  errno = 0;
  stream_ = IOHandle::create(path, "r");
  if (!stream_) {
    const int e = errno;
    std::string text = qv::format(ERRFMT("Failed to open vcf file %s\n"), path);
    // The system's reason, when it gave one, on a line of its own.
    if (e) text += qv::format("%s: %s\n", path, std::strerror(e));
    fail(text);
  }
  // A constructor that throws does not get its destructor run, so the index and the stream are
  // released here by hand.
  try {
    char buf[1024];
    // One byte is held back for the NUL that sscanf needs. The bytes consumed here do no harm:
    // continuing_ starts false, so the first fill seeks before it reads.
    int64_t n = stream_->read(buf, sizeof buf - 1);
    if (n < 0) {
      std::string text = qv::format(ERRFMT("Failed to read vcf file %s: %s\n"), path, stream_->strerror());
      if (plainGzip(path))
        text += qv::format("%s is compressed with gzip, not bgzip, and cannot be indexed; recompress it with: gzip -dc "
                           "%s | bgzip > fixed.vcf.gz && tabix -p vcf fixed.vcf.gz",
                           path, path);
      fail(text);
    }
    if (n == 0) fail(qv::format(ERRFMT("Empty vcf file %s\n"), path));
    buf[n] = '\0';
    int major = 0, minor = 0;
    if (sscanf(buf, "##fileformat=VCFv%d.%d", &major, &minor) < 2)
      fail(qv::format(ERRFMT("Unrecognized format for vcf file %s\n"), path));
    if (major != 4)
      fail(qv::format(ERRFMT("Unsupported format v%d.%d for vcf file %s\n"), major, minor, path));
    // A compressed file cut short would end the last contig early, unnoticed.
    if (auto* bgzf = dynamic_cast<BGZFHandle*>(stream_))
      if (IOHandle::file_size(path) >= 0 && bgzf->check_eof() != 1)
        fail(qv::format(ERRFMT("Failed to read vcf file %s: truncated file, no BGZF end-of-file block\n"), path));
    index_ = GenomeIndex::create(path, IndexOptions("", false, false));
    if (!index_->load(path)) {
      // The usual cause is a known-sites file as it was downloaded: plain
      // text, or compressed without its index. Say how to make one.
      std::string hint;
      const std::string p(path);
      const bool bgzf = dynamic_cast<BGZFHandle*>(stream_) != nullptr;
      // An index file that exists but did not load calls for other advice than no index at all, so
      // this test comes before the one on compression.
      if (IOHandle::file_size((p + ".tbi").c_str()) >= 0 || IOHandle::file_size((p + ".idx").c_str()) >= 0)
        hint = qv::format("the index of %s cannot be read; make it again with: tabix -f -p vcf %s", path, path);
      else if (bgzf)
        hint = qv::format("no index found for %s (tried %s.tbi and %s.idx); create one with: tabix -p vcf %s", path,
                          path, path, path);
      else
        hint = qv::format("%s is not compressed; compress and index it with: bgzip %s && tabix -p vcf %s.gz", path,
                          path, path);
      fail(qv::format(ERRFMT("Failed to load index for %s\n"), path) + hint);
    }
    checkVcfIndexFits(path_, *index_);
  } catch (...) {
    delete index_;
    delete stream_;
    throw;
  }
}

// The selected contig is not copied: the new reader needs its own setContig before fetch yields
// lines. The block size is, so a size already grown for long lines need not be found again.
VCFCache::VCFCache(const VCFCache& other)
    : path_(other.path_), index_(other.index_), indexShared_(true), blockSize_(other.blockSize_) {
  stream_ = other.stream_->dup();
  if (!stream_) fail(qv::format(ERRFMT("Failed to open vcf file %s\n"), path_.c_str()));
  // The destructor adds this copy's counters through this pointer, a further reason for the source
  // to live longer.
  parentStats_ = const_cast<Stats*>(&other.stats_);
  if (other.pool_) {
    try {
      setThreads(other.pool_, other.ahead_);
    } catch (...) {
      // The stream alone is released, because the index belongs to the source.
      delete stream_;
      throw;
    }
  }
}

void VCFCache::setThreads(thread_coop* pool, size_t ahead) {
  // Remembered even when the stream is not BGZF, so that copies made later apply the same setting
  // to their own streams.
  pool_ = pool;
  ahead_ = ahead ? ahead : kDefaultAhead;
  if (auto* bgzf = dynamic_cast<BGZFHandle*>(stream_))
    if (bgzf->set_threads(pool, nullptr, nullptr, ahead_) < 0)
      fail(qv::format(ERRFMT("Failed to read vcf file %s, %s\n"), path_.c_str(), bgzf->strerror()));
}

VCFCache::~VCFCache() {
  delete stream_;
  if (!indexShared_) delete index_;
  // Has to precede the statistics below, since clear still adds to the dropped count.
  clear();
  if (g_dumpStat) {
    if (parentStats_) {
      // Copies of one source may end on different threads at the same time, and they all add into
      // the same counters.
      std::lock_guard<std::mutex> lock(g_statsMutex);
      parentStats_->fills += stats_.fills;
      parentStats_->seeks += stats_.seeks;
      parentStats_->records += stats_.records;
      parentStats_->skipped += stats_.skipped;
      parentStats_->dropped += stats_.dropped;
      parentStats_->fetched += stats_.fetched;
    } else {
      fprintf(stderr,
              "stat: total %ld/%ld fills/seeks %ld/%ld/%ld/%ld records/skipped/dropped/fetched %s\n",
              static_cast<long>(stats_.fills), static_cast<long>(stats_.seeks),
              static_cast<long>(stats_.records), static_cast<long>(stats_.skipped),
              static_cast<long>(stats_.dropped), static_cast<long>(stats_.fetched), path_.c_str());
    }
  }
}

void VCFCache::setContig(const char* name) {
  const GenomeIndex::ContigIndex* ci = index_->contigIndex(name);
  // Selecting the current contig again keeps the window and its cached lines.
  if (ci == contig_) return;
  contig_ = ci;
  // Comes before windowEnd_ is reset, because clear compares the cached lines with the old window
  // end to count the dropped ones.
  clear();
  windowBegin_ = windowEnd_ = 0;
  continuing_ = false;
}

VCFCache::Block* VCFCache::allocBlock() {
  Block* b;
  // A nonzero blockSize_ is above the standard 16384, so these blocks bypass the free list, which
  // holds standard blocks.
  if (blockSize_) {
    b = static_cast<Block*>(malloc(static_cast<size_t>(blockSize_)));
    if (!b) throw std::bad_alloc();
    b->capacity = blockSize_ - static_cast<int32_t>(sizeof(Block));
  } else if (t_freeList.head) {
    b = t_freeList.head;
    t_freeList.head = b->next;
    --t_freeList.count;
  } else {
    b = static_cast<Block*>(malloc(kStandardBlockSize));
    if (!b) throw std::bad_alloc();
    b->capacity = kStandardCapacity;
  }
  b->next = nullptr;
  b->used = 0;
  b->minPos = UINT32_MAX;
  b->maxEnd = 0;
  b->lineCount = 0;
  return b;
}

void VCFCache::freeBlock(Block* b) {
  // Larger blocks go back to the heap. Keeping them would break allocBlock, which hands out a
  // listed block as a standard one without looking at its capacity.
  if (b->capacity > kStandardCapacity) {
    free(b);
    return;
  }
  b->next = t_freeList.head;
  t_freeList.head = b;
  ++t_freeList.count;
}

void VCFCache::dropFrontBlock() {
  Block* b = cacheHead_;
  cacheHead_ = b->next;
  if (!cacheHead_) cacheTail_ = nullptr;
  --blockCount_;
  // Lines are queued in block order, so the oldest block's lines are the first lineCount entries.
  // They must leave with the block, as they point into its text.
  for (int32_t i = 0; i < b->lineCount; ++i) lines_.pop_front();
  freeBlock(b);
}

void VCFCache::clear() {
  // Lines at or past the window end were read ahead but never fell inside a window; they are
  // counted as dropped.
  for (const VCFLine& l : lines_)
    if (l.pos >= windowEnd_) ++stats_.dropped;
  lines_.clear();
  while (cacheHead_) {
    Block* b = cacheHead_;
    cacheHead_ = b->next;
    freeBlock(b);
  }
  cacheTail_ = nullptr;
  blockCount_ = 0;
}

void VCFCache::setCacheBlockSize(int size) {
  if (cacheHead_) throw std::logic_error("VCFCache::setCacheBlockSize with cached blocks");
  // The loop finds the highest set bit. For 20000 that is bit 14, giving 2^15 = 32768; for 10000
  // it is bit 13, giving 16384, which is stored as 0 for standard.
  int bit = 0;
  for (unsigned v = static_cast<unsigned>(size); v > 1; v >>= 1) ++bit;
  int64_t s = size > 0 ? int64_t(1) << (bit + 1) : 0;
  blockSize_ = s <= kStandardBlockSize ? 0 : static_cast<int32_t>(std::min(s, kMaxRecordSizeCap));
}

void VCFCache::fetch(uint32_t begin, uint32_t end) {
  // The stream and the cached blocks only serve forward movement, so a step back discards them and
  // starts with a new index query.
  if (begin < windowBegin_) {
    clear();
    windowBegin_ = begin;
    windowEnd_ = 0;
    continuing_ = false;
  } else if (begin > windowBegin_) {
    while (cacheHead_ && cacheHead_->maxEnd <= begin) dropFrontBlock();
    windowBegin_ = begin;
  }
  if (windowEnd_ < end) {
    // A short gap is read through instead of seeking. With windowEnd_ 10000, a begin of 11999
    // continues from 10000, while 12000 starts a new query at begin. The 64-bit sum cannot wrap
    // near the top of the position range.
    uint32_t from = windowEnd_ != 0 && static_cast<uint64_t>(begin) < windowEnd_ + 2000ull
                        ? windowEnd_
                        : begin;
    fill(from, end, windowEnd_);
    // Blocks are filled past end, so the window is known up to the last line's position. If end is
    // 1000 and the last line stands at 1500, a later fetch up to 1500 reads nothing. That position
    // itself stays outside, as more lines may share it.
    windowEnd_ = lines_.empty() ? end : std::max(end, lines_.back().pos);
  }
}

// Appends lines in file order until one starts at or past end or the input runs out. The position
// is tested between blocks, not between lines, so a block is filled up even after end is reached.
void VCFCache::fill(uint32_t from, uint32_t end, uint32_t previousEnd) {
  if (!contig_) return;
  ++stats_.fills;
  int64_t offset = stream_->seek(0, SEEK_CUR);
  std::vector<GenomeIndex::Chunk> chunks;
  auto seekTo = [&](int64_t target) {
    if (stream_->seek(target, SEEK_SET) < 0)
      fail(qv::format(ERRFMT("Failed to read vcf file %s, %s\n"), path_.c_str(),
                      stream_->strerror()));
    offset = target;
  };
  // The stream still stands just after the last line taken, so reading goes on there without a
  // seek, up to the contig's currentOffset.
  if (continuing_ && from == previousEnd) {
    chunks.push_back({offset, contig_->currentOffset});
  } else {
    continuing_ = false;
    // A jump empties the cache; lines overlapping the new start are found again by the query. On
    // an early return continuing_ stays false, so the next fill queries afresh.
    clear();
    if (!contig_->query(from, end, chunks) || chunks.empty()) return;
    seekTo(chunks[0].begin);
    ++stats_.seeks;
  }
  const int64_t fillStart = offset;
  const char* contigName = contig_->name.c_str();
  size_t chunk = 0;
  uint32_t lastPos = 0;
  bool finished = false;
  while (!finished && lastPos < end && chunk < chunks.size()) {
    Block* b = allocBlock();
    while (true) {
      if (offset >= chunks[chunk].end) {
        if (++chunk == chunks.size()) {
          finished = true;
          break;
        }
        seekTo(chunks[chunk].begin);
        ++stats_.seeks;
        continue;
      }
      int64_t room = b->capacity - 1 - b->used;
      if (room <= 0) break;
      char* text = b->text() + b->used;
      int64_t n = stream_->read_until(text, room, '\n');
      if (n < 0)
        fail(qv::format(ERRFMT("Failed to read vcf file %s, %s\n"), path_.c_str(),
                        stream_->strerror()));
      if (n == 0) {
        finished = true;
        break;
      }
      // offset has not moved yet and still marks where this line begins, which the rereads below
      // depend on.
      const int64_t lineStart = offset;
      if (text[n - 1] != '\n') {
        // Without a newline there are two cases: fewer bytes than asked for means the data ended
        // inside a line, and a full count means the line did not fit in the room left.
        if (n < room) {
          freeBlock(b);
          fail("Truncated vcf file " + path_);
        }
        // In a partly used block the line may still fit the next one. Failing in an empty block
        // calls for a larger size: 16384 becomes 32768, and so on up to the record limit. Blocks
        // allocated afterwards keep the larger size.
        if (b->used == 0) {
          int64_t size = blockSize_ ? blockSize_ : kStandardBlockSize;
          if (size >= g_maxRecordSize) {
            freeBlock(b);
            fail(qv::format(ERRFMT("Cannot handle vcf lines longer than %ld in file %s\n"),
                            static_cast<long>(room), path_.c_str()));
          }
          blockSize_ = static_cast<int32_t>(std::min(2 * size, g_maxRecordSize));
        }
        // The line is read again, whole, into the next block.
        seekTo(lineStart);
        break;
      }
      // Asked from the stream instead of adding n, because a position in a BGZF file is not a
      // plain byte count.
      offset = stream_->seek(0, SEEK_CUR);
      text[n - 1] = '\0';
      if (n >= 2 && text[n - 2] == '\r') text[n - 2] = '\0';
      // used is not advanced for a skipped line, so the next one overwrites its text.
      if (text[0] == '#') continue;
      ++stats_.records;
      VCFLine line;
      if (line.parse(text) != 0) {
        freeBlock(b);
        fail(qv::format(ERRFMT("Corrupted vcf file %s\n"), path_.c_str()));
      }
      if (strcmp(line.text, contigName) != 0) {
        freeBlock(b);
        fail(qv::format(ERRFMT("Corrupted index for %s\n"), path_.c_str()));
      }
      if (!continuing_) {
        // The first line after a seek: from here on the contig is read in order.
        if (line.pos >= end) {
          seekTo(lineStart);
          ++stats_.dropped;
          finished = true;
          break;
        }
        // The query's chunks are replaced by one stretch from this line to the contig's
        // currentOffset, so records lying between the chunks are not passed over and later windows
        // can simply read on.
        chunks.assign(1, GenomeIndex::Chunk{lineStart, contig_->currentOffset});
        chunk = 0;
        continuing_ = true;
      } else if (lineStart == fillStart && line.end <= from) {
        freeBlock(b);
        fail(qv::format(ERRFMT("Unsorted vcf file %s\n"), path_.c_str()));
      }
      if (line.pos < lastPos) {
        // Read in index order, a record that goes back would be skipped.
        freeBlock(b);
        fail(qv::format(ERRFMT("Unsorted vcf file %s: %s:%u after position %u\n"), path_.c_str(), contigName,
                        line.pos + 1, lastPos + 1));
      }
      lastPos = line.pos;
      // Tested after the order check, so lines before the window still count for sorting although
      // they are not stored.
      if (line.end <= windowBegin_) {
        ++stats_.skipped;
        continue;
      }
      b->minPos = std::min(b->minPos, line.pos);
      b->maxEnd = std::max(b->maxEnd, line.end);
      ++b->lineCount;
      b->used += static_cast<int32_t>(n);
      lines_.push_back(line);
    }
    // A block can end up empty, for instance when its first line was too long or its lines were
    // all skipped. It is returned rather than linked.
    if (b->used > 0) {
      if (cacheTail_)
        cacheTail_->next = b;
      else
        cacheHead_ = b;
      cacheTail_ = b;
      ++blockCount_;
    } else {
      freeBlock(b);
    }
  }
}

void VCFCache::getRecords(uint32_t begin, uint32_t end, std::vector<VCFLine*>& out) {
  for (VCFLine& l : lines_) {
    // Positions ascend along the deque, so the first line at or past end finishes the search. Ends
    // do not ascend, hence the separate test below.
    if (l.pos >= end) break;
    if (l.end > begin) {
      out.push_back(&l);
      ++stats_.fetched;
    }
  }
}

void VCFCache::readHeader(VCFHeader& header) {
  int64_t mark = stream_->seek(0, SEEK_CUR);
  if (stream_->seek(0, SEEK_SET) >= 0) header.read(stream_);
  stream_->seek(mark, SEEK_SET);
}

// Grows the buffer until the line fits. The result points into the buffer, so the caller must not
// resize or free it while using the line.
VCFLine* VCFCache::readFirstLine(VCFHeader& header, std::vector<char>& buffer) {
  int64_t mark = stream_->seek(0, SEEK_CUR);
  VCFLine* result = nullptr;
  try {
    stream_->seek(0, SEEK_SET);
    header.read(stream_);
    int64_t lineOffset = stream_->seek(0, SEEK_CUR);
    const int64_t head = static_cast<int64_t>(sizeof(VCFLine));
    for (int64_t size = kStandardBlockSize; size <= g_maxRecordSize;) {
      buffer.resize(static_cast<size_t>(size));
      char* text = buffer.data() + head;
      // The line record takes the front of the buffer and one byte is spared at the back; the text
      // gets what lies between.
      int64_t room = size - head - 1;
      int64_t n = stream_->read_until(text, room, '\n');
      if (n < 0)
        fail(qv::format(ERRFMT("Failed to read vcf file %s, %s\n"), path_.c_str(),
                        stream_->strerror()));
      if (n == 0) break;
      if (text[n - 1] == '\n') {
        text[n - 1] = '\0';
        if (n >= 2 && text[n - 2] == '\r') text[n - 2] = '\0';
        // Moved past each complete line, so that a retry with a doubled buffer starts at the line
        // that did not fit.
        lineOffset = stream_->seek(0, SEEK_CUR);
        if (text[0] == '#') continue;
        VCFLine* line = new (buffer.data()) VCFLine();
        if (line->parse(text) != 0)
          fail(qv::format(ERRFMT("Corrupted vcf file %s\n"), path_.c_str()));
        result = line;
        break;
      }
      if (n < room) fail(qv::format(ERRFMT("Truncated vcf file %s\n"), path_.c_str()));
      if (size >= g_maxRecordSize)
        fail(qv::format(ERRFMT("Cannot handle vcf lines longer than %ld in file %s\n"),
                        static_cast<long>(room), path_.c_str()));
      size = std::min(2 * size, g_maxRecordSize);
      stream_->seek(lineOffset, SEEK_SET);
    }
  } catch (...) {
    // The position is restored on failure as well, so a window in progress can still continue.
    stream_->seek(mark, SEEK_SET);
    throw;
  }
  stream_->seek(mark, SEEK_SET);
  return result;
}

namespace {

using Assemblies = std::map<std::string, std::vector<Contig>>;

// The assembly naming most contigs of `contigs`; the first by name on a tie
// or when none matches. Null without assemblies.
const std::vector<Contig>* bestAssembly(const std::vector<Contig>& contigs, const Assemblies& all) {
  if (all.empty()) return nullptr;
  if (all.size() == 1) return &all.begin()->second;
  // The transparent comparator lets the lookup below use a string_view without building a string.
  std::map<std::string, int, std::less<>> names;
  for (const Contig& c : contigs) names.emplace(c.name, 0);
  const std::vector<Contig>* best = nullptr;
  // Below any real count, so the first assembly is chosen even when it matches nothing. The strict
  // comparison then keeps the earlier one on a tie: counts 2, 5, 5 give the second.
  int bestCount = -1;
  for (const auto& [name, list] : all) {
    int count = 0;
    for (const Contig& c : list)
      if (names.count(std::string_view(c.name))) ++count;
    if (count > bestCount) {
      bestCount = count;
      best = &list;
    }
  }
  return best;
}

}  // namespace

const std::vector<Contig>& VCFCache::getContigs() {
  const std::vector<Contig>& list = index_->contigs();
  // A zero length on the first contig is taken as the sign that the index carries no lengths.
  // Copies return the list as it is, because changing the shared index could disturb other
  // threads.
  if (indexShared_ || list.empty() || list[0].length != 0) return list;
  VCFHeader header;
  readHeader(header);
  Assemblies all = header.getContigsByAssembly();
  const std::vector<Contig>* chosen = bestAssembly(list, all);
  if (!chosen) return list;
  std::vector<Contig> copy = list;
  // Contigs the chosen assembly does not name keep the length they had.
  for (Contig& c : copy)
    for (const Contig& a : *chosen)
      if (strcmp(a.name, c.name) == 0) {
        c.length = a.length;
        break;
      }
  index_->setContigs(copy);
  return index_->contigs();
}

int VCFCache::checkContigs(const std::vector<Contig>& ref, const ContigMap& refMap, bool strict) {
  VCFHeader header;
  readHeader(header);
  return matchContigs(header, ref, refMap, strict);
}

int VCFCache::matchContigs(const VCFHeader& header, const std::vector<Contig>& ref,
                           const ContigMap& refMap, bool strict) {
  Assemblies all = header.getContigsByAssembly();
  const std::vector<Contig>* chosen = bestAssembly(index_->contigs(), all);
  if (!chosen) return 1;
  bool failed = false;
  int matched = 0;
  for (const Contig& c : *chosen) {
    auto it = refMap.find(c.name);
    // An index that is negative or beyond the reference list is handled like an absent contig,
    // which also guards the access to ref below.
    if (it != refMap.end() && it->second >= 0 && static_cast<size_t>(it->second) < ref.size()) {
      // A contig line without length= carries the all-ones length: no size to compare.
      if (c.length != 0xffffffffu && c.length != ref[it->second].length) {
        fprintf(stderr, "Contig %s has a different size in the vcf file %s than in the reference\n",
                c.name, path_.c_str());
        // The loop goes on after a mismatch, so one run reports them all.
        failed = true;
      } else {
        ++matched;
      }
    } else if (strict) {
      fprintf(stderr, "Contig %s from the vcf file %s is not present in the reference\n", c.name,
              path_.c_str());
      failed = true;
    }
  }
  // This is a warning and leaves the result alone: without strict, a file sharing no contig name
  // with the reference still returns 1. Contigs of differing size do not count as matched.
  if (!chosen->empty() && matched == 0)
    fprintf(stderr, "Warning: Contigs in the vcf file %s do not match any contigs in the reference\n",
            path_.c_str());
  return failed ? 0 : 1;
}

int checkVcfContigs(const FAHandle* ref, const char* path, bool strict) {
  if (!ref) return 1;
  std::vector<Contig> contigs;
  ContigMap map;
  ref->getContigs(contigs, map);
  // A temporary reader, so the check opens the file and loads its index just for this call.
  VCFCache cache(path);
  return cache.checkContigs(contigs, map, strict);
}
