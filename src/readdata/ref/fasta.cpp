#include "readdata/ref/fasta.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "base/error_format.h"
#include "base/strfmt.h"

namespace {

constexpr size_t kStreamBuffer = 65536;

bool file_exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// Reads one unsigned decimal number after optional blanks; false when there is
// none or it does not fit in `max`.
bool read_number(const char*& p, uint64_t max, uint64_t& out) {
  while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n' || *p == '\v' || *p == '\f') ++p;
  if (*p < '0' || *p > '9') return false;
  uint64_t v = 0;
  while (*p >= '0' && *p <= '9') {
    unsigned d = unsigned(*p - '0');
    if (v > (max - d) / 10) return false;
    v = v * 10 + d;
    ++p;
  }
  out = v;
  return true;
}

std::unique_ptr<FAIndex> load_fai(const std::string& faiPath) {
  FILE* f = std::fopen(faiPath.c_str(), "r");
  if (!f) {
    int e = errno;
    std::fprintf(stderr, ERRFMT("Failed to open FASTA index file %s: %s\n"), faiPath.c_str(),
                 std::strerror(e));
    return nullptr;
  }
  auto idx = std::make_unique<FAIndex>();
  char* line = nullptr;
  size_t cap = 0;
  ssize_t n;
  int lineNo = 0;
  bool ok = true;
  while ((n = ::getline(&line, &cap, f)) > 0) {
    ++lineNo;
    char* tab = std::strchr(line, '\t');
    uint64_t len = 0, off = 0, lb = 0, lw = 0;
    const char* p = tab ? tab + 1 : nullptr;
    if (!tab || !read_number(p, UINT32_MAX, len) || !read_number(p, UINT64_MAX, off) ||
        !read_number(p, UINT32_MAX, lb) || !read_number(p, UINT32_MAX, lw) ||
        // A non-empty contig without line geometry cannot be addressed; refuse
        // it here rather than divide by zero on the first fetch.
        (len > 0 && (lb == 0 || lw < lb))) {
      std::fprintf(stderr, ERRFMT("FASTA: Malformed index entry at line %d\n"), lineNo);
      ok = false;
      break;
    }
    *tab = '\0';
    char* e = line;
    while (*e > ' ' && *e < 127) ++e;
    *e = '\0';
    FAIndexEntry ent{int32_t(idx->names.size()), uint32_t(len), uint32_t(lb), uint32_t(lw), off};
    if (!idx->entries.emplace(line, ent).second) {
      std::fprintf(stderr, ERRFMT("FASTA: Duplicate index entry at line %d\n"), lineNo);
      ok = false;
      break;
    }
    idx->names.emplace_back(line);
  }
  if (ok && std::ferror(f)) {
    int e = errno;
    std::fprintf(stderr, ERRFMT("Failed to open FASTA index file %s: %s\n"), faiPath.c_str(),
                 std::strerror(e));
    ok = false;
  }
  std::free(line);
  std::fclose(f);
  if (!ok) return nullptr;
  return idx;
}

// The message and its explanation without the last line end: whoever prints
// an exception's text ends the line.
std::string explained(const std::string& message, const std::string& explanation) {
  std::string text = with_explanation(message, explanation);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The byte at `offset`, -1 at or past the end of the file or on error.
int byte_at(int fd, uint64_t offset) {
  unsigned char c;
  ssize_t n;
  do {
    n = ::pread(fd, &c, 1, off_t(offset));
  } while (n < 0 && errno == EINTR);
  return n == 1 ? c : -1;
}

// An index kept when its FASTA was rewrapped or replaced addresses bases
// that are not there, and every fetch returns other bases without an error.
// A few one-byte reads per contig tell: the byte before its first base ends
// the header line, its first and last lines end where the index says, and
// the next contig (or the end of the file) follows. Empty when every
// entry fits, else what did not.
std::string fai_misfit(int fd, const FAIndex& idx) {
  for (const std::string& name : idx.names) {
    const FAIndexEntry& e = idx.entries.find(name)->second;
    if (e.length == 0) continue;
    if (e.offset == 0 || byte_at(fd, e.offset - 1) != '\n')
      return qv::format("contig %s does not start at byte %llu", name.c_str(),
                        static_cast<unsigned long long>(e.offset));
    const uint64_t at = e.offset + std::min(e.lineBases, e.length);
    const int c = byte_at(fd, at);
    // The last line of the file may end without a line end.
    const bool end = c == (e.lineWidth == e.lineBases + 2 ? '\r' : '\n') || (c < 0 && e.length <= e.lineBases);
    if (!end)
      return qv::format("the first line of contig %s does not end at byte %llu", name.c_str(),
                        static_cast<unsigned long long>(at));
    // A contig made longer or shorter keeps its first line; its last line
    // ends elsewhere, or the contig goes on past it.
    if (e.lineBases == 0 || e.lineWidth < e.lineBases) continue;
    const uint64_t full = (e.length - 1) / e.lineBases;
    const uint64_t lastEnd = e.offset + full * e.lineWidth + (e.length - full * e.lineBases);
    const int last = byte_at(fd, lastEnd);
    const int before = byte_at(fd, lastEnd - 1);
    const bool lineEnd = last == '\n' || last == '\r';
    if (!lineEnd && !(last < 0 && before >= 0 && before != '\n' && before != '\r'))
      return qv::format("the last line of contig %s does not end at byte %llu", name.c_str(),
                        static_cast<unsigned long long>(lastEnd));
    if (!lineEnd) continue;
    const int next = byte_at(fd, lastEnd + (e.lineWidth - e.lineBases));
    if (next >= 0 && next != '>' && next != '\n' && next != '\r')
      return qv::format("contig %s goes on past byte %llu, where the index ends it", name.c_str(),
                        static_cast<unsigned long long>(lastEnd));
  }
  return std::string();
}

}  // namespace

struct FAHandle::File {
  int fd = -1;
  ~File() {
    if (fd >= 0) ::close(fd);
  }
};

// A buffered reader with a private logical offset over a shared descriptor.
// Positioned reads keep copies on other threads independent.
class FAHandle::Stream {
 public:
  explicit Stream(int fd) : fd_(fd), buf_(new char[kStreamBuffer]) {}

  uint64_t tell() const { return pos_; }
  void seek(uint64_t pos) { pos_ = pos; }

  // Makes at least one byte at pos_ available; returns the count, 0 at the end
  // of the file, -1 on error (errno set).
  ssize_t available() {
    if (pos_ >= bufOff_ && pos_ < bufOff_ + bufLen_) return ssize_t(bufOff_ + bufLen_ - pos_);
    ssize_t n;
    do {
      n = ::pread(fd_, buf_.get(), kStreamBuffer, off_t(pos_));
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      bufLen_ = 0;
      return n;
    }
    bufOff_ = pos_;
    bufLen_ = size_t(n);
    return n;
  }
  const char* data() const { return buf_.get() + (pos_ - bufOff_); }

  // One piece of a line, as fgets would give it with a buffer of `cap` bytes:
  // at most cap - 1 characters, ending at the first line feed. Returns the
  // length (0 at the end of the file, -1 on error).
  ssize_t gets(char* out, size_t cap) {
    size_t n = 0;
    while (n + 1 < cap) {
      ssize_t a = available();
      if (a < 0) return -1;
      if (a == 0) break;
      const char* d = data();
      size_t take = std::min(size_t(a), cap - 1 - n);
      const void* nl = std::memchr(d, '\n', take);
      if (nl) take = size_t(static_cast<const char*>(nl) - d) + 1;
      std::memcpy(out + n, d, take);
      n += take;
      pos_ += take;
      if (nl) break;
    }
    out[n] = '\0';
    return ssize_t(n);
  }

 private:
  int fd_;
  std::unique_ptr<char[]> buf_;
  uint64_t pos_ = 0;
  uint64_t bufOff_ = 0;
  size_t bufLen_ = 0;
};

FAHandle::FAHandle(const std::string& path) : path_(path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    throw std::invalid_argument(
        qv::format(ERRFMT("Failed to open FASTA file %s: %s\n"), path.c_str(), std::strerror(e)));
  }
  file_ = std::make_shared<File>();
  file_->fd = fd;
  stream_ = std::make_unique<Stream>(fd);

  // The start of the file: blank lines and ";" comments may precede the
  // first header; anything else is not a FASTA file.
  char piece[1024];
  int lineNo = 0;
  for (;;) {
    ssize_t n = stream_->gets(piece, sizeof piece);
    if (n < 0) {
      int e = errno;
      throw std::invalid_argument(
          qv::format(ERRFMT("Failed to open FASTA file %s: %s\n"), path.c_str(), std::strerror(e)));
    }
    if (n == 0) break;
    ++lineNo;
    if (piece[0] == '>') break;
    if (std::strcmp(piece, "\n") == 0 || std::strcmp(piece, "\r\n") == 0) continue;
    if (piece[0] == ';') {
      bool ended = piece[n - 1] == '\n';
      for (int i = 0; i < 10 && !ended; ++i) {
        ssize_t m = stream_->gets(piece, sizeof piece);
        if (m <= 0) break;
        ended = piece[m - 1] == '\n';
      }
      if (!ended) {
        std::fprintf(stderr, ERRFMT("FASTA: Comment too long at line %d in %s\n"), lineNo,
                     path.c_str());
        throw std::invalid_argument(ERRFMT("Invalid input file"));
      }
      continue;
    }
    const std::string known = qv::format(ERRFMT("FASTA: Invalid header at line %d in %s\n"), lineNo, path.c_str());
    // A compressed reference is the usual reason: say so and how to fix it.
    const bool gzip = lineNo == 1 && static_cast<unsigned char>(piece[0]) == 0x1f &&
                      static_cast<unsigned char>(piece[1]) == 0x8b;
    print_with_explanation(
        stderr, known,
        gzip ? qv::format("%s is compressed and a compressed FASTA is not read: decompress it (bgzip -d %s) and index "
                          "it (samtools faidx on the result)",
                          path.c_str(), path.c_str())
             : std::string());
    throw std::invalid_argument(ERRFMT("Invalid input file"));
  }
  stream_->seek(0);

  std::string fai = path + ".fai";
  if (!file_exists(fai)) {
    size_t dot = path.rfind('.');
    if (dot != std::string::npos && path.compare(dot, std::string::npos, ".fai") == 0)
      throw std::invalid_argument(
          qv::format(ERRFMT("FASTA input %s is an index file\n"), path.c_str()));
    if (dot == std::string::npos || dot >= 1024 || !file_exists(fai = path.substr(0, dot) + ".fai"))
      throw std::invalid_argument(
          explained(qv::format(ERRFMT("Failed to find FASTA index file for %s\n"), path.c_str()),
                    qv::format("%s has no index %s.fai; create it with: samtools faidx %s", path.c_str(),
                               path.c_str(), path.c_str())));
  }
  std::unique_ptr<FAIndex> idx = load_fai(fai);
  if (!idx)
    throw std::invalid_argument(qv::format(ERRFMT("Invalid input file %s"), fai.c_str()));
  const std::string misfit = fai_misfit(fd, *idx);
  if (!misfit.empty())
    throw std::invalid_argument(explained(
        qv::format(ERRFMT("Invalid input file %s"), fai.c_str()),
        qv::format("the .fai does not match %s; recreate it with: samtools faidx %s (%s)", path.c_str(),
                   path.c_str(), misfit.c_str())));
  index_ = std::move(idx);
}

FAHandle::FAHandle(const FAHandle& other)
    : path_(other.path_),
      index_(other.index_),
      file_(other.file_),
      stream_(std::make_unique<Stream>(other.file_->fd)) {}

FAHandle::~FAHandle() = default;

int32_t FAHandle::fetch(const char* contig, uint32_t begin, uint32_t end, char* out) {
  auto it = index_->entries.find(std::string_view(contig));
  if (it == index_->entries.end()) return -1;
  const FAIndexEntry& e = it->second;
  if (begin >= end || begin >= e.length) return 0;
  if (end > e.length) end = e.length;

  const uint64_t lb = e.lineBases, lw = e.lineWidth;
  uint64_t start = e.offset + begin % lb + lw * (begin / lb);
  if (stream_->tell() != start) stream_->seek(start);

  uint32_t need = end - begin;
  uint64_t col = begin % lb;
  char* dst = out;
  while (need > 0) {
    // Bases left on this line, then the terminator is stepped over.
    uint64_t lineLeft = std::min<uint64_t>(need, lb - col);
    while (lineLeft > 0) {
      ssize_t a = stream_->available();
      if (a < 0) {
        int err = errno;
        std::fprintf(stderr, ERRFMT("Failed to seek to contig %s:%u in FASTA file %s: %s\n"),
                     contig, begin, path_.c_str(), std::strerror(err));
        return -1;
      }
      if (a == 0) {
        std::fprintf(stderr, ERRFMT("Truncated contig %s in FASTA file %s\n"), contig,
                     path_.c_str());
        return -1;
      }
      size_t take = size_t(std::min<uint64_t>(uint64_t(a), lineLeft));
      const unsigned char* src = reinterpret_cast<const unsigned char*>(stream_->data());
      for (size_t i = 0; i < take; ++i) dst[i] = char(src[i] & 0xDF);
      dst += take;
      stream_->seek(stream_->tell() + take);
      lineLeft -= take;
      need -= uint32_t(take);
      col += take;
    }
    if (col == lb) {
      // Leaves the stream at the next base's byte so a following fetch of
      // the next range needs no seek.
      stream_->seek(stream_->tell() + (lw - lb));
      col = 0;
    }
  }
  return int32_t(end - begin);
}

ContigMap FAHandle::contigNames() const {
  ContigMap names;
  for (const std::string& name : index_->names) names.emplace(name, int(names.size()));
  return names;
}

void FAHandle::getContigs(std::vector<Contig>& contigs, ContigMap& index) const {
  for (const std::string& name : index_->names) {
    if (index.count(name)) continue;
    index.emplace(name, int(contigs.size()));
    contigs.push_back(Contig{name.c_str(), 0, index_->entries.find(name)->second.length});
  }
}
