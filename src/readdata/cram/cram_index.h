// The index of a CRAM file (".crai"): one text line per slice and reference
// ("refid start span container-offset slice-offset slice-size"), gzipped or
// plain, loaded into per-reference lists in file order, and the query that
// names the slice a region's reading starts from.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/bam/bam_index.h"

class FAHandle;

struct cram_index_node {
  int32_t refid = 0;
  int64_t start = 0;      // 1-based first position covered
  int64_t span = 0;       // positions covered
  int64_t container = 0;  // file offset of the container
  int64_t slice = 0;      // slice offset within the container's data (its landmark)
  int64_t size = 0;       // slice bytes
};

class CramIndex : public BamIndexBase {
 public:
  class IndexQueryResult : public BamIndexBase::IndexQueryResult {
   public:
    const cram_index_node* node = nullptr;
    // When a ".bai" serves: the chunks of the region, virtual offsets being
    // (container offset << 16) + slice number.
    std::vector<BamIndex::Chunk> chunks;
  };

  // Where reading a region starts: the container at `container` and its
  // slice, named by landmark (".crai") or by number within the container
  // (".bai").
  struct SeekPoint {
    int64_t container = 0;
    int64_t slice = 0;
    bool byNumber = false;
  };

  // path: the CRAM file; mode (decimal text) "0" loads only, "1" builds the
  // indexes when the ".crai" is missing, "2" or more always rebuilds the
  // ".crai" and the ".bai" by reading the file (decoding multi-reference
  // slices against `reference`).
  CramIndex(const std::string& path, const char* mode, FAHandle* reference = nullptr);

  // Loads the index of dataPath (built first as the mode asks): its ".crai",
  // or its ".bai" when no ".crai" exists or the environment variable
  // cram_index_crai_first is 0. Throws naming the file when neither exists
  // ("Failed to find index file ...") or the one chosen is malformed.
  int load(const std::string& dataPath);
  // Parses an index file by name (gzipped or plain); throws as load does.
  void loadFile(const std::string& name);

  int query(int tid, int beg, int end, BamIndexBase::IndexQueryResult* out) override;
  // The slice to start reading [beg, end) (0-based) of tid from: the first
  // slice in file order whose span reaches beg, else the last slice of tid;
  // null when tid has no slice.
  const cram_index_node* find(int tid, int beg, int end) const;
  // Where the reads without a reference start: the first slice indexed for
  // refid -1, else the slice with the largest container offset, from which
  // reading forward reaches them; null for an empty index.
  const cram_index_node* unmappedStart() const;
  // The start of [beg, end) of tid through whichever index serves; false
  // when no record of it can be in the file.
  bool seekPoint(int tid, int beg, int end, SeekPoint* out) const;
  // The start of the reads without a reference (mapped records may come
  // first); false when reading must start at the first container.
  bool unmappedPoint(SeekPoint* out) const;
  // Slices listed, all references.
  int64_t size() const;
  // 1 when both hold the same lines; each differing line is printed as
  // "< index..." (this) or "> index..." (other).
  int compare(const CramIndex& other, FILE* out) const;

  // Fails the load (as a malformed line does) when a reference id is not
  // below nTargets, the reference count of the file's header; a ".bai" must
  // also have nTargets references and point inside fileSize bytes (when
  // not negative).
  void checkAgainst(int32_t nTargets, int64_t fileSize = -1) const;

  std::string loadedFrom;
  int buildMode = 0;
  FAHandle* reference = nullptr;
  // The slices of each reference id in file order (-1: unmapped reads).
  // Keyed, so a hostile id costs no more than its line.
  std::map<int32_t, std::vector<cram_index_node>> refs;
  // Set when a ".bai" serves the file instead (refs then stays empty).
  std::unique_ptr<BamIndex> bai;
};

struct cram_fd;
struct cram_container;
// Writes path + ".crai" (gzipped) for the CRAM file open for reading at its
// first container: 0, or -1 leaving no index (error bits on the file). With
// `counts`, every slice is decoded and each ".crai" line gets its mapped and
// unmapped record counts there, in line order (for a ".bai" made from it).
int cram_index_build(cram_fd* fd, const char* path, std::vector<std::array<int64_t, 2>>* counts = nullptr);
int cramlib_index_build(cram_fd* fd, const char* path, std::vector<std::array<int64_t, 2>>* counts = nullptr);
// The index values of slice i of an encoded container: reference id,
// 0-based start, span, landmark and byte size. 0, or -1 past the slices.
int cramlib_slice_info(cram_fd* fd, cram_container* c, int i, int* refid, int* start0, int* span, int* slice_offset,
                       int* slice_size);
