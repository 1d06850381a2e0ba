// The records shared by the CRAM decoder and encoder: blocks, the per-series
// compression memory, codec instances, compression and slice headers, and
// the slice as far as the codecs see it. Functions over them live in
// cram_io.h (integers, blocks, compression), cram_codecs.h (codecs) and
// cram_decode.h (header decoding).
#pragma once

#include <cstdint>

// Block compression methods. RAW to RANS are stored in files; RANS1 and
// GZIP_RLE exist only while a block is being compressed.
enum cram_block_method : int32_t {
  RAW = 0,
  GZIP = 1,
  BZIP2 = 2,
  LZMA = 3,
  RANS = 4,
  RANS0 = 4,
  RANS1 = 10,
  GZIP_RLE = 11,
};

enum cram_content_type : int32_t {
  FILE_HEADER = 0,
  COMPRESSION_HEADER = 1,
  MAPPED_SLICE = 2,
  UNMAPPED_SLICE = 3,
  EXTERNAL = 4,
  CORE = 5,
};

struct cram_block {
  int32_t method = RAW;
  int32_t orig_method = RAW;  // as stored in the file
  int32_t content_type = 0;
  int32_t content_id = 0;
  int32_t comp_size = 0;    // bytes stored for a compressed block; = uncomp_size when RAW
  int32_t uncomp_size = 0;  // bytes once decompressed; also the content end for readers
  uint32_t crc32 = 0;
  unsigned char* data = nullptr;  // malloc'd, owned
  int64_t alloc = 0;
  int64_t byte = 0;  // read and append cursor
  int32_t bit = 7;   // next bit of data[byte] for the bit-level codecs, most significant first
};

// Number of methods the compression choice weighs, in its order.
enum { kCramTrialMethods = 6 };

// How a chosen GZIP compresses: at the file's level, or as the GZIP_RLE trial
// did (level 1).
enum : int32_t { kCramGzipFull = 1, kCramGzipRle = 3 };

// What one data series has learnt about the methods that compress it best.
struct cram_metrics {
  int32_t trials_left = 2;
  int32_t next_trial = 50;
  // Accumulated sizes, loss counts and excess in the order GZIP_RLE, GZIP,
  // RANS0, RANS1, BZIP2, LZMA.
  int32_t size[kCramTrialMethods] = {};
  int32_t method = 0;    // chosen method; 0 before the first choice
  int32_t strategy = 0;  // of a chosen GZIP: kCramGzipFull or kCramGzipRle
  int32_t losses[kCramTrialMethods] = {};
  int32_t active_mask = 0;  // 0: take the caller's mask at first use
  double excess[kCramTrialMethods] = {};
};

// Codec ids of the compression header.
enum cram_encoding : int32_t {
  E_NULL = 0,
  E_EXTERNAL = 1,
  E_GOLOMB = 2,
  E_HUFFMAN = 3,
  E_BYTE_ARRAY_LEN = 4,
  E_BYTE_ARRAY_STOP = 5,
  E_BETA = 6,
  E_SUBEXP = 7,
  E_GOLOMB_RICE = 8,
  E_GAMMA = 9,
};

// The kind of value a codec instance reads or writes.
enum cram_external_type : int32_t {
  E_INT = 1,
  E_LONG = 2,  // read as int
  E_BYTE = 3,
  E_BYTE_ARRAY = 4,
  E_BYTE_ARRAY_BLOCK = 5,  // byte arrays appended to a block
};

struct cram_slice;
struct cram_coder;

struct cram_huffman_code {
  int32_t symbol;
  int32_t p;  // offset of the entries of this code's length: first code - first index
  int32_t code;
  int32_t len;
};

struct cram_coder {
  int32_t codec = E_NULL;
  cram_block* out = nullptr;  // where an encoding instance writes; set by its user
  void (*free)(cram_coder* c) = nullptr;
  // out: int32_t*, char* or cram_block* by value kind; *count values in,
  // values (or the length of one array) out. 0 or -1.
  int (*decode)(cram_slice* s, cram_coder* c, cram_block* in, char* out, int* count) = nullptr;
  int (*encode)(cram_slice* s, cram_coder* c, char* in, int count) = nullptr;
  int (*store)(cram_coder* c, cram_block* b, const char* prefix, int version) = nullptr;
  union {
    struct {
      int32_t content_id;
      int32_t type;
    } external;
    struct {
      unsigned char stop;
      int32_t content_id;
    } byte_array_stop;
    struct {
      int32_t offset;
      int32_t nbits;
    } beta;
    struct {
      int32_t offset;
      int32_t k;
    } subexp;
    struct {
      int32_t offset;
    } gamma;
    struct {
      cram_coder* len_codec;
      cram_coder* val_codec;
    } byte_array_len;
    struct {
      int32_t ncodes;
      cram_huffman_code* codes;  // sorted by length then symbol
      int32_t val2code[129];     // encoding: position of symbol s (-1..127) at s + 1
    } huffman;
  } u = {};
};

// One entry of the data-series or tag encoding map as read.
struct cram_map {
  int32_t key;    // two characters (data series) or 24-bit tag key (tags)
  int32_t codec;  // codec id
  int32_t offset;  // of the parameters in the compression-header block
  int32_t size;    // of the parameters
  cram_coder* coder;  // tags only; owned
  cram_map* next;
};

// Data series with a coder slot, in the order of their slots.
enum cram_data_series : int32_t {
  DS_BF, DS_CF, DS_RI, DS_RL, DS_AP, DS_RG, DS_MQ, DS_NS, DS_MF, DS_TS, DS_NP, DS_NF, DS_TL, DS_FN,
  DS_FP, DS_DL, DS_RS, DS_PD, DS_HC, DS_TN,  // integers
  DS_FC, DS_BA, DS_QS, DS_BS, DS_TC,         // bytes
  DS_IN, DS_SC, DS_BB, DS_QQ,                // byte arrays
  DS_RN,                                     // byte arrays appended to a block
  DS_END
};

struct cram_comp_header {
  // Container fields carried here by 1.x files only.
  int32_t ref_seq_id = 0;
  int32_t ref_seq_start = 0;
  int32_t ref_seq_span = 0;
  int32_t num_records = 0;
  int32_t num_landmarks = 0;
  int32_t* landmark = nullptr;  // owned

  // Preservation flags.
  int32_t mapped_qs_included = 0;    // MI
  int32_t unmapped_qs_included = 0;  // UI
  int32_t unmapped_placed = 0;       // PI
  int32_t qs_included = 0;           // reserved for the encoder
  int32_t read_names_included = 0;   // RN
  int32_t AP_delta = 1;              // AP
  // Substitution matrix: base read for reference base A, C, G, T, N at code 0-3.
  char substitution_matrix[5][4] = {};

  // Tag dictionary: the TD bytes (NUL-separated lines), the number of lines
  // and each line's start (3 characters per tag).
  cram_block* TD_blk = nullptr;  // owned
  int32_t nTL = 0;
  unsigned char** TL = nullptr;  // owned array into TD_blk

  cram_map* rec_encoding_map[32] = {};  // data series, chained by hash
  cram_map* tag_encoding_map[32] = {};  // tags, chained by hash
  cram_coder* codecs[DS_END] = {};
  uint32_t data_series = 0xffffffffu;  // mask of series to decode (set per slice)
};

struct cram_slice_header {
  int32_t content_type = 0;
  int32_t ref_seq_id = 0;  // -1 unmapped, -2 several references
  int32_t ref_seq_start = 0;
  int32_t ref_seq_span = 0;
  int32_t num_records = 0;
  int64_t record_counter = 0;
  int32_t num_blocks = 0;
  int32_t num_content_ids = 0;
  int32_t* block_content_ids = nullptr;  // owned
  int32_t ref_base_id = -1;              // content id of an embedded reference; -1 none
  unsigned char md5[16] = {};
};

// A slice as the codecs see it: its header, its blocks (the first is the
// core block) and, when every external content id lies in 0-1023, a table
// of its external blocks by id. The slice reader and decoder own and extend
// it.
struct cram_slice_decoding;  // records and buffers of a decoded slice (cram_slice_decode.h)

struct cram_slice {
  cram_slice_header* hdr = nullptr;
  cram_block** block = nullptr;  // hdr->num_blocks entries
  cram_block** block_by_id = nullptr;  // 1024 entries or null
  cram_block* hdr_block = nullptr;     // the slice-header block as read
  cram_slice_decoding* dec = nullptr;  // made by the decoder, owned
};
