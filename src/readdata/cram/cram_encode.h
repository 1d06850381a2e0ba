// Writing CRAM data: records collected into containers (the record adder),
// each record described against the reference as read features with its
// values counted per data series (record encoding), and whole containers
// turned into slices of compressed blocks with their compression header,
// slice headers and landmarks (container encoding), then written.
//
// A container being written carries a cram_enc_container (c->enc). The
// record adder fills its record copies; cram_encode_container encodes them
// once; cram_write_container puts the result on the file's stream.
// Failures return -1 and set kCramErr* bits of the file.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "readdata/cram/cram_file.h"
#include "readdata/cram/cram_slice_decode.h"
#include "readdata/cram/cram_structs.h"

struct BamRecord;
struct cram_container;
struct cram_stats;

// Content ids of the blocks a written slice may hold.
enum : int32_t {
  kCramIdCore = 0,
  kCramIdAux = 1,
  kCramIdTagFirst = 2,  // per-tag blocks 2-9
  kCramIdEmbeddedRef = 10,
  kCramIdName = 11,
  kCramIdQual = 12,
  kCramIdIns = 13,
  kCramIdSoftClip = 14,
  kCramIdBBLen = 42,
  kCramBlockEntries = 47,
};

// One read feature of a record being written.
struct cram_enc_feature {
  int32_t pos;  // 1-based position in the read
  int32_t code;
  int32_t v1;   // by code: base, substitution code, length or offset
  int32_t v2;   // quality, or offset/count of the bytes behind the feature
};

struct cram_enc_slice {
  cram_slice_header hdr;
  int32_t first;  // index of its first record in the container
  std::vector<cram_rec> recs;
  std::vector<cram_enc_feature> feats;
  std::string seqs;  // the bases of every record as letters
  cram_block* blk[kCramBlockEntries] = {};  // by content id; 0 the core block
  int32_t last_apos = 0;
  // Read name -> index of the record a later mate may attach to; apart for
  // secondary records.
  std::unordered_map<std::string_view, int32_t> mates[2];
  // What is written: the header block, then the core and external blocks.
  cram_block* hdr_block = nullptr;
  std::vector<cram_block*> blocks;
  int64_t data_size = -1;  // bytes of the data blocks once written apart from the header
  // Of a multi-reference slice: (reference, 0-based start, span) of each run
  // of records on one reference, kept for the index once the records go.
  std::vector<std::array<int32_t, 3>> runs;
  ~cram_enc_slice();
};

struct cram_enc_container {
  // Filled by the record adder.
  int32_t rps = 0;          // records per slice
  int32_t max_slices = 0;
  int32_t max_records = 0;
  std::vector<BamRecord*> recs;  // owned copies; recs.size() may exceed nrec
  int32_t nrec = 0;
  bool slice_open = false;
  int32_t slice_recs = 0;   // records in the open slice
  int32_t nslices = 0;      // slices begun
  int32_t run_start = 0;
  int32_t curr_ref = -2;
  bool multi_ref = false;
  bool multi_ref_said = false;

  // Filled by the encoder.
  cram_stats* stats[DS_END] = {};
  cram_metrics* metrics[kCramBlockEntries] = {};
  cram_coder* codecs[DS_END] = {};
  std::set<int32_t> tag_keys;       // tag letters << 16 | type; ordered for stable output
  std::string td;                   // tag lines, each ended by a zero byte
  std::unordered_map<std::string, int32_t> tag_lines;
  int32_t ntl = 0;
  bool sorted = true;
  int32_t max_apos = 0;
  int64_t num_bases = 0;
  int32_t first_base = 0;  // of mapped records, 1-based
  int32_t last_base = 0;
  bool any_mapped = false;
  // The reference span held for the current run of records.
  const char* ref = nullptr;
  int32_t ref_id = -1;
  int32_t ref_start = 0;  // 1-based inclusive
  int32_t ref_end = 0;
  bool ref_fetched = false;
  bool span_set = false;
  std::vector<cram_enc_slice*> slices;
  bool encoded = false;
  // The largest size each block reached in a slice so far: later slices'
  // blocks start at it rather than growing by copies.
  int64_t block_hint[kCramBlockEntries] = {};
  ~cram_enc_container();
};

// Block `id` of slice s, made (with room for e's hint) when it is missing.
// Null when memory runs out.
cram_block* cram_enc_block(cram_enc_container* e, cram_enc_slice* s, int32_t id);
// Raises e's hints to the sizes of s's blocks.
void cram_enc_note_block_sizes(cram_enc_container* e, const cram_enc_slice* s);

// A spare array of record copies, kept for later containers.
struct cram_spare_records {
  std::vector<BamRecord*> recs;
  cram_spare_records* next = nullptr;
};
void cram_free_spare_records(cram_fd* fd);
void cram_free_spare_list(cram_spare_records* s);
// Moves the spare arrays out of a file (null when none), and into one: a
// writer carries them from one part file to the next, so each part does not
// allocate its record copies again.
cram_spare_records* cram_take_spare_records(cram_fd* fd);
void cram_give_spare_records(cram_fd* fd, cram_spare_records* list);

// ------------------------------------------------------------- record adder
// A new container for the file's records per slice and slices per container
// (its record counter is the file's); null when memory runs out.
cram_container* cram_new_write_container(cram_fd* fd);
// Collects one record into the file's container, flushing a full container
// first. 0 or -1.
int cram_add_record(cram_fd* fd, const BamRecord* b);
// Encodes and writes the container and drops it from the file. 0 or -1.
int cram_flush_container(cram_fd* fd, cram_container* c);

// --------------------------------------------------------- container encoding
// Fetches the reference span of the run of records from index `first` that
// share its reference id. 0 or -1.
int cram_container_fetch_ref(cram_fd* fd, cram_container* c, int32_t first);
int cram_container_ensure_ref(cram_fd* fd, cram_container* c, int32_t first, bool release);
int cram_encode_container(cram_fd* fd, cram_container* c);
// Drops what an encoded container's slices keep of their records (all of it
// is in their blocks), apart from the reference runs the index needs.
void cram_release_slice_records(cram_container* c);
// Header, compression header and slices of an encoded container. 0 or -1.
int cram_write_container(cram_fd* fd, cram_container* c);
// Only the slices' data blocks (a part of a parallel write); each slice
// keeps its header and the byte size of its data, the data is freed. 0 or -1.
int cram_write_slice_data(cram_fd* fd, cram_container* c);
// The container with each slice's data copied from `part` (skipping
// skips[i] bytes before slice i when skips is given). 0 or -1.
int cram_write_container_copy(cram_fd* fd, cram_container* c, const int64_t* skips, FILE* part);
// Rewrites the record counters of an encoded container from the file's
// counter (containers copied into another file). 0 or -1.
int cram_renumber_container(cram_fd* fd, cram_container* c);
cram_block* cram_encode_slice_header(cram_fd* fd, const cram_slice_header* h);
cram_block* cram_build_compression_header(cram_fd* fd, cram_container* c);

// ----------------------------------------------------------- record encoding
// Encodes record b as record `index` of slice s. 0, or -1 with a message.
int cram_process_one_read(cram_fd* fd, cram_container* c, cram_enc_slice* s, cram_rec* r, const BamRecord* b,
                          int32_t index);
// The container's statistics of one data series (made on first use).
cram_stats* cram_enc_stats(cram_enc_container* e, int ds);

// ------------------------------------------------------------- entry layer
int cramlib_put_record(cram_fd* fd, const BamRecord* b);
// The container being filled; the file forgets it on clear (the caller
// then owns it).
cram_container* cramlib_current_container(cram_fd* fd);
void cramlib_clear_container(cram_fd* fd);
// 1 when the container being filled holds its maximum number of records:
// the next record would make the adder flush it by itself.
int cramlib_container_full(cram_fd* fd);
void cramlib_container_free(cram_container* c);
int cramlib_finish_slice(cram_fd* fd, cram_container* c);
// Encodes c, then releases its slices' records (cram_release_slice_records):
// a container waiting for its write holds only compressed data.
int cramlib_encode_container(cram_fd* fd, cram_container* c);
// full 0: only the slices' data blocks (cram_write_slice_data).
int cramlib_write_container(cram_fd* fd, cram_container* c, int full);
// Renumbers the container from fd's record counter and writes it with its
// slices' data read from `part` (from `offset` when it is not negative).
int cramlib_copy_container(cram_fd* fd, cram_container* c, int64_t offset, FILE* part);
// The index extents of slice i of an encoded container: its own reference,
// 0-based start and span, or for a multi-reference slice one extent per run
// of records on one reference (no index line may name reference -2).
// 0, or -1 past the slices.
int cramlib_slice_extents(cram_container* c, int i, std::vector<std::array<int32_t, 3>>* out);
