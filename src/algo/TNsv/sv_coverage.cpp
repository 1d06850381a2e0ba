/*
 * Computes mean coverage over position ranges from binary files of per-base counts. A request goes
 * from CoverageAround or CoverageInRange to the cache of each prefix, which opens the contig's
 * file once and then reads just the bytes of the range. The cache is keyed by contig alone, so
 * each cache object must be used with a single prefix.
 */
#include "algo/TNsv/sv_coverage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "base/error_format.h"
#include "base/strfmt.h"

CoverageFileCache::~CoverageFileCache() {
  for (auto& [c, e] : entries_)
    if (e.file) fclose(e.file);
}

CoverageFileCache::Entry& CoverageFileCache::open(const std::string& prefix, const std::string& contig) {
  auto it = entries_.find(contig);
  if (it != entries_.end()) return it->second;
  // The entry is created before the file is looked for, so a missing file is remembered as length
  // 0 and not searched for again.
  Entry& e = entries_[contig];
  const std::string path = prefix + "_" + contig + ".bpu";
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return e;  // no file: coverage 0
  e.file = fopen(path.c_str(), "rb");
  if (!e.file || fseeko(e.file, 0, SEEK_END) != 0) {
    const int err = errno;
    throw std::runtime_error(qv::format(ERRFMT("Failed to process coverage file %s: %s\n"), path.c_str(), strerror(err)));
  }
  e.length = int64_t(ftello(e.file));
  return e;
}

float CoverageFileCache::meanCoverage(const std::string& prefix, uint32_t lo, uint32_t hi, const std::string& contig) {
  Entry& e = open(prefix, contig);
  const int64_t n = e.length / 4;
  // Also covers a missing file, whose n is 0, so the null file handle is never used below; an
  // empty range ends here before it could divide by 0.
  if (n <= int64_t(lo) || lo >= hi) return 0;
  // Position p lives at index p - 1: a range starting at 0 starts at 1.
  const int64_t first = std::max<int64_t>(lo, 1);
  const int64_t top = std::min<int64_t>(hi, n);
  if (top <= first) return 0;
  const size_t count = size_t(top - first);
  const std::string path = prefix + "_" + contig + ".bpu";
  // One positioned read of the whole range, past any stdio buffer, so a file
  // that changed since it was opened shows as a short read.
  std::vector<uint8_t> buf(count * 4);
  // For positions 100 to 199 the read starts at byte 396 and covers 400 bytes.
  const off_t offset = off_t(4 * (first - 1));
  size_t got = 0;
  // pread may deliver less than asked or be interrupted, so it is repeated until the buffer is
  // full; a return of 0 means the file ended early.
  while (got < buf.size()) {
    const ssize_t r = pread(fileno(e.file), buf.data() + got, buf.size() - got, offset + off_t(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      const int err = errno;
      throw std::runtime_error(qv::format(ERRFMT("Failed to process coverage file %s: %s\n"), path.c_str(), strerror(err)));
    }
    if (r == 0) break;
    got += size_t(r);
  }
  if (got != buf.size())
    throw std::runtime_error(qv::format(ERRFMT("Failed to read coverage file %s, corrupted/truncated file at offset %ld\n"),
                                        path.c_str(), long(offset + off_t(got))));
  // The sum is 64-bit because 32-bit counts added over a range can exceed 32 bits. Assembling the
  // bytes by hand keeps the result independent of the host's byte order.
  uint64_t sum = 0;
  for (size_t i = 0; i < count; ++i)
    sum += uint32_t(buf[4 * i]) | uint32_t(buf[4 * i + 1]) << 8 | uint32_t(buf[4 * i + 2]) << 16 |
           uint32_t(buf[4 * i + 3]) << 24;
  // Division is by the requested length: [0, 100) reads 99 positions but still divides by 100.
  return float(double(sum) / double(hi - lo));
}

std::vector<float> CoverageInRange(CoverageCaches& caches, const std::vector<std::string>& prefixes, uint32_t a,
                                   uint32_t b, const std::string& contig1, const std::string& contig2) {
  // Starting from -1 keeps "not computed" apart from a true coverage of 0; prefixes without a
  // cache keep it too.
  std::vector<float> v(prefixes.size(), -1.0f);
  if (contig2 != contig1 && contig2 != "=") return v;
  for (size_t i = 0; i < prefixes.size() && i < caches.size(); ++i)
    v[i] = caches[i].meanCoverage(prefixes[i], std::min(a, b), std::max(a, b), contig1);
  return v;
}

std::vector<float> CoverageAround(CoverageCaches& caches, const std::vector<std::string>& prefixes, uint32_t pos,
                                  const std::string& contig) {
  // The low end is clamped because unsigned subtraction would wrap: position 30 gives [0, 80),
  // position 1000 gives [950, 1050).
  return CoverageInRange(caches, prefixes, pos < 50 ? 0 : pos - 50, pos + 50, contig, contig);
}
