// The record of one open CRAM file: its stream, version, header, options,
// the container in progress, counters, and the code tables every codec, the
// decoder and the encoder read. Opening and closing fill and free it; this
// file holds the record and its code tables.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <vector>
#include <string>

struct CramSamHeader;
struct cram_container;
struct cram_reftable;  // the header's references and the source of their bases
struct CraiEntry;
struct cram_spare_records;  // a spare record array of the record adder
struct cram_enc_stream;     // what the encoder keeps from container to container

// The 26 bytes that open every CRAM file.
struct cram_file_def {
  char magic[4];  // "CRAM"
  uint8_t major_version;
  uint8_t minor_version;
  char file_id[20];
};
static_assert(sizeof(cram_file_def) == 26);

// Bits of a file's error word: what kind of failure occurred.
enum : uint32_t {
  kCramErrCompression = 1,
  kCramErrHeader = 2,
  kCramErrIO = 4,
  kCramErrUsage = 8,
  kCramErrMemory = 16,
  kCramErrFormat = 32,
};

// Versions as major * 256 + minor.
enum : int32_t { kCramVersion10 = 256, kCramVersion20 = 512, kCramVersion21 = 513, kCramVersion30 = 768 };

// Running statistics, in this order.
enum { kCramStatReads, kCramStatSkipped, kCramStatDropped, kCramStatContainers, kCramStatSlices,
       kCramStatRewound, kCramStatCount };

struct cram_fd {
  FILE* fp = nullptr;  // owned
  int32_t mode = 0;    // 'r' or 'w'
  int32_t version = 0;
  cram_file_def* file_def = nullptr;  // owned
  CramSamHeader* header = nullptr;    // one reference held
  char* prefix = nullptr;             // names reads stored without a name
  int64_t record_counter = 0;         // number of the next record written

  uint32_t err = 0;         // kCramErr* bits
  int32_t write_errno = 0;  // errno of the last failed write
  std::string err_text;     // what a format error found, when it says more than the bits

  cram_container* container = nullptr;  // being read or written

  // Encoder and record-adder state.
  int32_t enc_pos_a = -1;
  int32_t enc_pos_b = -1;
  int64_t enc_count_a = 0;
  int32_t enc_ref_id = -2;
  int64_t enc_count_b = 0;
  char* enc_buffer = nullptr;  // freed at close

  cram_reftable* refs = nullptr;  // owned, rebuilt whenever the header changes

  // Options.
  int32_t level = 0;  // compression level
  int32_t decode_md = 0;
  int32_t verbose = 0;
  int32_t reads_per_slice = 0;
  int32_t slices_per_container = 0;
  int32_t embed_ref = 0;
  int32_t no_ref = 0;
  int32_t ignore_md5 = 0;
  int32_t use_bzip2 = 0;
  int32_t use_rans = 0;
  int32_t use_lzma = 0;
  int32_t shared_ref = 0;
  int32_t required_fields = 0;  // record fields the decoder must produce
  int32_t range_ref_id = 0;     // decoding range
  int32_t range_start = 0;      // 1-based
  int32_t range_end = 0;

  // Record flag of the file's version <-> BAM flag, and the base codes.
  uint32_t cram_to_bam_flags[4096];
  uint32_t bam_to_cram_flags[4096];
  uint8_t base_code1[256];  // ACGT 0-3, anything else 4
  uint8_t base_code2[256];  // ACGT 0-3, N 4, anything else 5
  // Substitution code of (reference base & 31, read base & 31).
  uint8_t sub_code[32][32];

  CraiEntry* index = nullptr;
  int64_t index_count = 0;

  int64_t header_bytes = 0;  // bytes before the first data container
  int32_t eof = 0;           // 1 clean end, 2 truncated, 0 inside the file
  int32_t last_run = 0;      // records in the record adder's last run
  int32_t multi_ref = 0;     // -1 decide per container, 1 multi-reference
  int32_t unsorted = 0;      // positions are not delta-coded
  int32_t last_was_eof = 0;

  cram_spare_records* spare_records = nullptr;  // guarded by `mutex`
  // The record adder's block size hints, carried from one container to the
  // next (the adder's thread only).
  std::vector<int64_t> block_hint;
  // Made by the first container encoded, freed at close. Containers of one
  // file are encoded one after another, in write order.
  cram_enc_stream* enc_stream = nullptr;
  std::mutex* mutex = nullptr;                  // the process-wide CRAM mutex

  int32_t stop = 0;  // the range or the file is exhausted
  // The record counter the next container read in order must carry; -1
  // after a seek to a place whose predecessor was not read.
  int64_t next_record = -1;
  int32_t ignore_crc32 = 0;

  // What finished slices needed, to size the next ones.
  int64_t slice_records = 0;
  int64_t slice_cigar_ops = 0;
  int64_t slice_features = 0;
  int64_t slice_block_bytes[14] = {};
  double growth = 0.25;

  int64_t stats[kCramStatCount] = {};
  int64_t* clone_source_stats = nullptr;  // counters of the file this one was cloned from
  char* path = nullptr;                   // as passed to open
};

// Fills the flag, base and substitution code tables for fd->version.
void cram_init_tables(cram_fd* fd);
