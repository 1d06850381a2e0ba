// Random access to a reference FASTA through its ".fai" index.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// A contig of a contig list. `name` is owned by whoever produced the list (for
// the reference, the loaded index), so a list is valid only while its producer
// lives. `begin` is 0 for every producer; the driver reads it as the contig's
// first position and `length` as its end.
struct Contig {
  const char* name;
  int32_t begin;
  uint32_t length;
};

// Contig name -> position in the vector of `Contig` it accompanies.
using ContigMap = std::map<std::string, int>;

struct FAIndexEntry {
  int32_t order;       // position of the name in FAIndex::names
  uint32_t length;     // bases of the contig
  uint32_t lineBases;  // bases on each full line
  uint32_t lineWidth;  // bytes of each full line, terminator included
  uint64_t offset;     // byte offset of the contig's first base
};

struct FAIndex {
  std::vector<std::string> names;  // ".fai" order
  std::map<std::string, FAIndexEntry, std::less<>> entries;
};

// One open reference FASTA. A handle is used by one thread at a time; each
// further thread makes its own copy, which shares the (read-only) index and
// descriptor and reads with positioned reads at a private offset, so copies
// never move each other's position. The index and the descriptor live as long
// as any handle over them.
class FAHandle {
 public:
  // Opens `path`, checks that it starts like a FASTA file and loads its index
  // ("<path>.fai", else the path with its last extension replaced by ".fai").
  // Throws std::invalid_argument with an "Error: " message naming the file.
  explicit FAHandle(const std::string& path);
  // A handle for another thread, positioned at the start of the file.
  FAHandle(const FAHandle& other);
  FAHandle& operator=(const FAHandle&) = delete;
  ~FAHandle();

  // Copies the upper-cased bases of [begin, end) of `contig`, clipped at the
  // contig's length, into `out` (no NUL). Returns the number of bases copied,
  // 0 when begin >= end or begin >= length, -1 for a contig the index does not
  // hold (silently) or a seek/read failure or truncated file (printed). Never
  // throws. `out` must hold min(end, length) - begin bytes.
  int32_t fetch(const char* contig, uint32_t begin, uint32_t end, char* out);

  // Appends the reference contigs in ".fai" order as {name, 0, length}; a
  // name already in `index` is skipped. Names point into the shared index.
  void getContigs(std::vector<Contig>& contigs, ContigMap& index) const;
  // The contig names, each with its position in ".fai" order: what region
  // texts are read against (parseInterval).
  ContigMap contigNames() const;

  const std::string& path() const { return path_; }
  const FAIndex& index() const { return *index_; }

 private:
  struct File;    // the shared descriptor
  class Stream;   // buffered positioned reader, one per handle

  std::string path_;
  std::shared_ptr<const FAIndex> index_;
  std::shared_ptr<File> file_;
  std::unique_ptr<Stream> stream_;
};
