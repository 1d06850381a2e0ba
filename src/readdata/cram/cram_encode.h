// Writing CRAM data: records collected into containers (the record adder),
// each record described against the reference as read features with its
// values counted per data series (record encoding), and whole containers
// turned into slices of compressed blocks with their compression header,
// slice headers and landmarks (container encoding), then written.
//
// A container being written carries a cram_enc_container (c->enc). The
// record adder copies each record and, as soon as a slice's worth has
// arrived, describes them in their slice (features, counts, names,
// qualities and tag values in its blocks), so a container holds record
// copies of one slice at most; cram_encode_container describes the rest,
// chooses the codecs and writes the slices' blocks once;
// cram_write_container puts the result on the file's stream.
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

// One record as its slice describes it: the values written through the
// codecs once the container's codecs are chosen. A container holds 100,000
// of them, so only these (the reader's cram_rec carries far more).
struct cram_enc_rec {
  int32_t ref_id = -1;
  int32_t flags = 0;       // BAM flag
  int32_t cram_flags = 0;  // CF: 0x1 qualities stored, 0x2 detached, 0x4 mate downstream, 0x8 no sequence
  int32_t len = 0;         // read length
  int32_t apos = 0;        // 1-based alignment start
  int32_t rg = -1;
  int32_t mate_line = -1;
  int32_t mate_ref_id = -1;
  int32_t mate_pos = 0;    // 1-based, 0 none
  int32_t tlen = 0;
  int32_t seq = 0;         // in the slice's letters (kept for unmapped records and 'b' features)
  int32_t aend = 0;        // 1-based inclusive end, cut at the reference's end
  int32_t mqual = 0;
  int32_t mate_flags = 0;  // MF: 0x1 mate reverse, 0x2 mate unmapped
  int32_t tl = 0;          // tag line
  int32_t feature = 0;     // first read feature in the slice's list
  int32_t nfeature = 0;
  int32_t cigar_end = 0;   // 1-based end from the CIGAR, not cut at the reference's end
};

// A run of a slice's records on one reference: (reference, 0-based start,
// span) and how many of them are mapped and unmapped (placed on the
// reference, or all of them for reference -1). A BAI's pseudo-bins count
// reads, not slices.
struct cram_slice_run {
  int32_t ref = -1;
  int32_t start = 0;
  int32_t span = 0;
  int64_t mapped = 0;
  int64_t unmapped = 0;
};

struct cram_enc_slice {
  cram_slice_header hdr;
  int32_t first;  // index of its first record in the container
  std::vector<cram_enc_rec> recs;
  std::vector<cram_enc_feature> feats;
  std::string seqs;  // letters of the records whose bases are written from them
  cram_block* blk[kCramBlockEntries] = {};  // by content id; 0 the core block
  int32_t last_apos = 0;
  // Read name -> index of the record a later mate may attach to; apart for
  // secondary records.
  std::unordered_map<std::string_view, int32_t> mates[2];
  // What is written: the header block, then the core and external blocks.
  cram_block* hdr_block = nullptr;
  std::vector<cram_block*> blocks;
  int64_t data_size = -1;  // bytes of the data blocks once written apart from the header
  // Each run of records on one reference, kept for the index once the
  // records go (a single-reference slice has one).
  std::vector<cram_slice_run> runs;
  ~cram_enc_slice();
};

// What the encoder carries from one container of a file to the next: each
// block's method statistics, so the trial schedule runs on through the file
// (one shard's part, in a parallel run) instead of starting again with two
// trial blocks per data series in every container.
struct cram_enc_stream {
  cram_metrics* metrics[kCramBlockEntries] = {};
  ~cram_enc_stream();
};
void cram_free_enc_stream(cram_fd* fd);

struct cram_enc_container {
  // Filled by the record adder.
  int32_t rps = 0;          // records per slice
  int32_t max_slices = 0;
  int32_t max_records = 0;
  // Owned copies of the records not described yet (from index `described`
  // of the container on); recs.size() may exceed their number.
  std::vector<BamRecord*> recs;
  int32_t nrec = 0;
  int32_t described = 0;    // records already described in their slices
  int32_t first_tid = -2;   // reference id of the container's first record
  bool mixed_refs = false;  // records of more than one reference id
  bool slice_open = false;
  int32_t slice_recs = 0;   // records in the open slice
  int32_t nslices = 0;      // slices begun
  int32_t run_start = 0;
  int32_t curr_ref = -2;
  bool multi_ref = false;
  bool multi_ref_said = false;

  // Filled by the encoder.
  cram_stats* stats[DS_END] = {};
  cram_coder* codecs[DS_END] = {};
  std::set<int32_t> tag_keys;       // tag letters << 16 | type; ordered for stable output
  std::string td;                   // tag lines, each ended by a zero byte
  std::unordered_map<std::string, int32_t> tag_lines;
  int32_t ntl = 0;
  // Texts the record encoder rebuilds for every record (the predicted MD,
  // the tag line): kept so that they are not allocated each time.
  std::string scratch_md, scratch_line;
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
// The record copies of a container that takes no more records go back to
// the file, for the next container to reuse.
void cram_return_records(cram_fd* fd, cram_enc_container* e);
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
// first, and describes a full slice's worth of records. 0, -1, or -2 when
// the records could not be described (encoded).
int cram_add_record(cram_fd* fd, const BamRecord* b);
// Encodes and writes the container and drops it from the file. 0 or -1.
int cram_flush_container(cram_fd* fd, cram_container* c);

// --------------------------------------------------------- container encoding
// Describes the records copied and not yet described as the next slice of
// the container (at most one slice's worth); their copies are free for the
// next records then. 0 or -1.
int cram_describe_records(cram_fd* fd, cram_container* c);
// Describes what is left, chooses the codecs and writes every slice's
// blocks. `release`: each slice drops its described records once they are
// in its blocks (cram_release_slice_records), so the container shrinks
// while it is encoded. 0 or -1.
int cram_encode_container(cram_fd* fd, cram_container* c, bool release = false);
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
int cram_process_one_read(cram_fd* fd, cram_container* c, cram_enc_slice* s, cram_enc_rec* r, const BamRecord* b,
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
// Closes the open slice and describes its records; the record copies go
// back to the file for the next container. 0 or -1.
int cramlib_finish_slice(cram_fd* fd, cram_container* c);
// Encodes c, then releases its slices' records (cram_release_slice_records):
// a container waiting for its write holds only compressed data.
int cramlib_encode_container(cram_fd* fd, cram_container* c);
// full 0: only the slices' data blocks (cram_write_slice_data).
int cramlib_write_container(cram_fd* fd, cram_container* c, int full);
// Renumbers the container from fd's record counter and writes it with its
// slices' data read from `part` (from `offset` when it is not negative).
int cramlib_copy_container(cram_fd* fd, cram_container* c, int64_t offset, FILE* part);
// The index runs of slice i of an encoded container: its own reference,
// 0-based start and span, or for a multi-reference slice one run per stretch
// of records on one reference (no index line may name reference -2), each
// with its mapped and unmapped record counts. 0, or -1 past the slices.
int cramlib_slice_extents(cram_container* c, int i, std::vector<cram_slice_run>* out);
