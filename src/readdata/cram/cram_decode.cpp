/*
 * Turns a compression-header block or a slice-header block into a heap-allocated structure that
 * the matching free function releases. Both decoders read through Reader, whose failure flag stays
 * set, so several fields are read in a row and checked together afterwards. The compression header
 * is three maps in a fixed order (preservation, data series, tags), and each must end exactly
 * where its size says. Encoding entries become decoders and are filed in 32-bucket hash tables,
 * which the two find functions search by the same hash and packed key.
 */
#include "readdata/cram/cram_decode.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "readdata/cram/cram_codecs.h"
#include "readdata/cram/cram_io.h"

namespace {

// One row of the key table: two letters plus the terminating zero, the index into the header's
// codecs, and the value kind handed to cram_decoder_new.
struct SeriesKey {
  char key[3];
  int32_t slot;
  int32_t kind;
};

// Same order as cram_data_series.
constexpr SeriesKey kSeries[] = {
    {"BF", DS_BF, E_INT}, {"CF", DS_CF, E_INT}, {"RI", DS_RI, E_INT}, {"RL", DS_RL, E_INT},
    {"AP", DS_AP, E_INT}, {"RG", DS_RG, E_INT}, {"MQ", DS_MQ, E_INT}, {"NS", DS_NS, E_INT},
    {"MF", DS_MF, E_INT}, {"TS", DS_TS, E_INT}, {"NP", DS_NP, E_INT}, {"NF", DS_NF, E_INT},
    {"TL", DS_TL, E_INT}, {"FN", DS_FN, E_INT}, {"FP", DS_FP, E_INT}, {"DL", DS_DL, E_INT},
    {"RS", DS_RS, E_INT}, {"PD", DS_PD, E_INT}, {"HC", DS_HC, E_INT}, {"TN", DS_TN, E_INT},
    {"FC", DS_FC, E_BYTE}, {"BA", DS_BA, E_BYTE}, {"QS", DS_QS, E_BYTE}, {"BS", DS_BS, E_BYTE},
    {"TC", DS_TC, E_BYTE}, {"IN", DS_IN, E_BYTE_ARRAY}, {"SC", DS_SC, E_BYTE_ARRAY},
    {"BB", DS_BB, E_BYTE_ARRAY}, {"QQ", DS_QQ, E_BYTE_ARRAY}, {"RN", DS_RN, E_BYTE_ARRAY_BLOCK},
};

// Bucket 0-31 for two key letters; for "BF", 66 * 3 + 70 = 268, and 268 & 31 = 12. The masks let
// callers pass signed chars or a shifted key with higher bits still in it. Insertion and lookup
// must both use this function.
inline int map_hash(int c1, int c2) { return ((c1 & 0xff) * 3 + (c2 & 0xff)) & 31; }

// A bounded reader over a block's content.
struct Reader {
  const unsigned char* p;
  const unsigned char* end;
  bool ok = true;

  // After a failure this returns 0 without moving p, as the other reads do. A caller may therefore
  // chain reads, but must test ok before using a value as a size or count.
  int32_t itf8() {
    int32_t v = 0;
    int n = ok ? itf8_get(p, end, &v) : -1;
    if (n < 0) {
      ok = false;
      return 0;
    }
    p += n;
    return v;
  }
  int64_t ltf8() {
    int64_t v = 0;
    int n = ok ? ltf8_get(p, end, &v) : -1;
    if (n < 0) {
      ok = false;
      return 0;
    }
    p += n;
    return v;
  }
  int byte() {
    if (!ok || p >= end) {
      ok = false;
      return 0;
    }
    return *p++;
  }
  // n bytes; null (and failed) when fewer remain.
  const unsigned char* take(int64_t n) {
    // n is compared with the bytes left instead of forming p + n, which a huge n would push
    // outside the buffer. The result points into the block's data and is not a copy.
    if (!ok || n < 0 || n > end - p) {
      ok = false;
      return nullptr;
    }
    const unsigned char* at = p;
    p += n;
    return at;
  }
  // A map's size and where it ends; the size must fit the content.
  const unsigned char* map_end() {
    // The returned end does not limit later reads, which are bounded by the block only. The caller
    // finds an entry that overran its map by comparing p with this end after the last entry.
    int32_t size = itf8();
    if (!ok || size < 0 || size > end - p) {
      ok = false;
      return nullptr;
    }
    return p + size;
  }
};

bool decompress(cram_fd* fd, cram_block* b) {
  if (b->method == RAW) return true;
  if (cram_uncompress_block(b) == 0) return true;
  fd->err |= kCramErrIO;
  return false;
}

// Frees the partly built header with the maps and decoders attached so far. It always returns
// null, so a caller can report, clean up and leave in one statement.
cram_comp_header* fail(cram_fd* fd, cram_comp_header* h, uint32_t bit) {
  fd->err |= bit;
  cram_free_comp_header(h);
  return nullptr;
}

void set_default_matrix(cram_comp_header* h) {
  static const char kRows[5][5] = {"CGTN", "AGTN", "ACTN", "ACGN", "ACGT"};
  for (int i = 0; i < 5; i++) memcpy(h->substitution_matrix[i], kRows[i], 4);
}

// An SM byte per reference base: bit pairs 7-6 ... 1-0 give the codes of the
// other bases in alphabetical order (N last).
void set_matrix(cram_comp_header* h, const unsigned char* sm) {
  static const char kOthers[5][5] = {"CGTN", "AGTN", "ACTN", "ACGN", "ACGT"};
  // With the byte 0xE4 (11 10 01 00) for reference A, C gets code 3, G 2, T 1 and N 0, so the row
  // reads N, T, G, C. If two bases share a code the later one wins, and the unused code keeps its
  // default letter.
  for (int i = 0; i < 5; i++)
    for (int k = 0; k < 4; k++) h->substitution_matrix[i][(sm[i] >> (6 - 2 * k)) & 3] = kOthers[i][k];
}

// params' position is kept as an offset from the start of the uncompressed data. calloc leaves the
// link and the decoder null until the caller sets them.
cram_map* new_map(int32_t key, int32_t codec, int32_t offset, int32_t size) {
  auto* m = static_cast<cram_map*>(calloc(1, sizeof(cram_map)));
  if (m) {
    m->key = key;
    m->codec = codec;
    m->offset = offset;
    m->size = size;
  }
  return m;
}

}  // namespace

int cram_data_series_slot(const char key[2], int32_t* kind) {
  for (const SeriesKey& s : kSeries)
    if (s.key[0] == key[0] && s.key[1] == key[1]) {
      if (kind) *kind = s.kind;
      return s.slot;
    }
  return -1;
}

int cram_tag_dictionary_parse(const unsigned char* data, const unsigned char* end, cram_comp_header* h) {
  int32_t n;
  int len = itf8_get(data, end, &n);
  // The order matters: n is only set when len is not negative, and the bytes left are counted
  // after the length field.
  if (len < 0 || n < 0 || n > end - data - len) return -1;
  // A repeated TD key replaces the earlier dictionary. The TL pointers point into TD_blk, so both
  // go together.
  cram_free_block(h->TD_blk);
  h->TD_blk = nullptr;
  free(h->TL);
  h->TL = nullptr;
  h->nTL = 0;
  if (n == 0) return len;
  const unsigned char* bytes = data + len;
  cram_block* b = cram_new_block(0, 0);
  // A last line without its zero byte gets one here, so the scans below find every line and there
  // is at least one.
  if (!b || block_append(b, bytes, static_cast<size_t>(n)) ||
      (bytes[n - 1] != 0 && block_append(b, "", 1))) {
    cram_free_block(b);
    return -1;
  }
  int lines = 0;
  for (int32_t i = 0; i < b->uncomp_size; i++) lines += b->data[i] == 0;
  h->TL = static_cast<unsigned char**>(calloc(static_cast<size_t>(lines), sizeof(unsigned char*)));
  if (!h->TL) {
    cram_free_block(b);
    return -1;
  }
  int k = 0;
  unsigned char* start = b->data;
  // The bytes "NMC\0MDZ\0" give TL[0] = "NMC" and TL[1] = "MDZ". Pointers are taken only after the
  // last append, because they refer to the block's own buffer.
  for (int32_t i = 0; i < b->uncomp_size; i++)
    if (b->data[i] == 0) {
      h->TL[k++] = start;
      start = b->data + i + 1;
    }
  h->TD_blk = b;
  h->nTL = lines;
  // Counts bytes of the input only; a zero byte added above is not included, or the caller would
  // step too far.
  return len + n;
}

cram_comp_header* cram_comp_header_decode(cram_fd* fd, cram_block* b) {
  auto* h = new (std::nothrow) cram_comp_header();
  if (!h) {
    fd->err |= kCramErrMemory;
    return nullptr;
  }
  if (!decompress(fd, b)) return fail(fd, h, kCramErrIO);
  const unsigned char* base = b->data;
  Reader r{base, base + b->uncomp_size};

  // The high part of the version is the major number. Only major version 1 has the reference span,
  // record count and landmarks in this block.
  if ((fd->version >> 8) == 1) {
    h->ref_seq_id = r.itf8();
    h->ref_seq_start = r.itf8();
    h->ref_seq_span = r.itf8();
    h->num_records = r.itf8();
    int32_t n = r.itf8();
    // Each landmark takes at least one byte, so a count above the bytes left cannot be true. This
    // bounds the allocation.
    if (!r.ok || n < 0 || n > r.end - r.p) return fail(fd, h, kCramErrIO);
    h->landmark = static_cast<int32_t*>(malloc(sizeof(int32_t) * static_cast<size_t>(n ? n : 1)));
    if (!h->landmark) return fail(fd, h, kCramErrMemory);
    h->num_landmarks = n;
    for (int32_t i = 0; i < n; i++) h->landmark[i] = r.itf8();
  }
  // Set before the maps are read, so it holds when there is no SM key.
  set_default_matrix(h);

  // Preservation map.
  const unsigned char* end = r.map_end();
  int32_t count = r.itf8();
  if (!r.ok || count < 0) return fail(fd, h, kCramErrIO);
  // The count is not checked against the content; the loop stops at the first failed read instead,
  // so a huge count ends with the block.
  for (int32_t i = 0; i < count && r.ok; i++) {
    int k1 = r.byte(), k2 = r.byte();
    if (!r.ok) break;
    if ((k1 == 'A' && k2 == 'P') || (k1 == 'M' && k2 == 'I') || (k1 == 'P' && k2 == 'I') ||
        (k1 == 'R' && k2 == 'N') || (k1 == 'U' && k2 == 'I')) {
      int v = r.byte();
      int32_t* flag = k1 == 'A' ? &h->AP_delta : k1 == 'M' ? &h->mapped_qs_included : k1 == 'P' ? &h->unmapped_placed
                                                 : k1 == 'R' ? &h->read_names_included : &h->unmapped_qs_included;
      *flag = v;
    } else if (k1 == 'R' && k2 == 'R') {
      int v = r.byte();
      // A failed read also returns 0, so ok is tested first; otherwise a truncated header would
      // switch the file to no_ref.
      if (r.ok) fd->no_ref = v == 0;
    } else if (k1 == 'S' && k2 == 'M') {
      const unsigned char* sm = r.take(5);
      if (sm) set_matrix(h, sm);
    } else if (k1 == 'T' && k2 == 'D') {
      int used = cram_tag_dictionary_parse(r.p, r.end, h);
      if (used < 0) return fail(fd, h, kCramErrIO);
      r.p += used;
    } else {
      // An unknown key is taken to have a one-byte value.
      fprintf(stderr, "Unrecognised preservation map key %c%c\n", k1, k2);
      r.byte();
    }
  }
  if (!r.ok || r.p != end) return fail(fd, h, kCramErrIO);
  // This is only ever set here, so one container without AP delta marks the whole file.
  if (!h->AP_delta) fd->unsorted = 1;

  // Data-series encoding map.
  end = r.map_end();
  count = r.itf8();
  if (!r.ok || count < 0) return fail(fd, h, kCramErrIO);
  for (int32_t i = 0; i < count && r.ok; i++) {
    int k1 = r.byte(), k2 = r.byte();
    int32_t codec = r.itf8();
    int32_t size = r.itf8();
    if (!r.ok) break;
    if (codec == E_NULL) continue;  // its parameters are not skipped: a size other than 0 shows at the end
    const unsigned char* params = r.take(size);
    if (!params) break;
    char key[2] = {static_cast<char>(k1), static_cast<char>(k2)};
    int32_t kind;
    int slot = cram_data_series_slot(key, &kind);
    if (slot >= 0) {
      cram_coder* c = cram_decoder_new(codec, params, size, kind, fd->version);
      if (!c) return fail(fd, h, kCramErrIO);
      // For a repeated key the last decoder wins. The map keeps both entries, but the newer is put
      // at the head of its bucket, so lookup finds it too.
      cram_free_codec(h->codecs[slot]);
      h->codecs[slot] = c;
    } else if (!((k1 == 'T' && k2 == 'M') || (k1 == 'T' && k2 == 'V'))) {
      fprintf(stderr, "Unrecognised key: %.2s\n", key);
    }
    cram_map* m = new_map((k1 << 8) | k2, codec, static_cast<int32_t>(params - base), size);
    if (!m) return fail(fd, h, kCramErrMemory);
    int hh = map_hash(k1, k2);
    m->next = h->rec_encoding_map[hh];
    h->rec_encoding_map[hh] = m;
  }
  if (!r.ok || r.p != end) return fail(fd, h, kCramErrIO);

  // Tag encoding map.
  end = r.map_end();
  count = r.itf8();
  if (!r.ok || count < 0) return fail(fd, h, kCramErrIO);
  for (int32_t i = 0; i < count && r.ok; i++) {
    // Two name letters and a type byte, so NM with type C is 0x4E4D43.
    int32_t key = r.itf8() & 0xffffff;
    int32_t codec = r.itf8();
    int32_t size = r.itf8();
    const unsigned char* params = r.take(size);
    if (!params) break;
    cram_map* m = new_map(key, codec, static_cast<int32_t>(params - base), size);
    if (!m) return fail(fd, h, kCramErrMemory);
    int hh = map_hash(key >> 16, key >> 8);
    // The entry is linked before its decoder is built, so that fail releases it with the header if
    // the decoder cannot be made.
    m->next = h->tag_encoding_map[hh];
    h->tag_encoding_map[hh] = m;
    m->coder = cram_decoder_new(codec, params, size, E_BYTE_ARRAY_BLOCK, fd->version);
    if (!m->coder) return fail(fd, h, kCramErrIO);
  }
  if (!r.ok || r.p != end) return fail(fd, h, kCramErrIO);
  return h;
}

void cram_free_comp_header(cram_comp_header* h) {
  if (!h) return;
  free(h->landmark);
  cram_free_block(h->TD_blk);
  // Only the pointer array is freed here, as the lines it points to belong to TD_blk.
  free(h->TL);
  for (cram_map* list : h->rec_encoding_map)
    while (list) {
      cram_map* next = list->next;
      // Data-series entries hold no decoder of their own; those sit in codecs and are freed below.
      free(list);
      list = next;
    }
  for (cram_map* list : h->tag_encoding_map)
    while (list) {
      cram_map* next = list->next;
      cram_free_codec(list->coder);
      free(list);
      list = next;
    }
  for (cram_coder* c : h->codecs) cram_free_codec(c);
  delete h;
}

const cram_map* cram_find_data_series(const cram_comp_header* h, const char key[2]) {
  int32_t k = ((key[0] & 0xff) << 8) | (key[1] & 0xff);
  for (const cram_map* m = h->rec_encoding_map[map_hash(key[0], key[1])]; m; m = m->next)
    if (m->key == k) return m;
  return nullptr;
}

const cram_map* cram_find_tag(const cram_comp_header* h, int32_t tag_key) {
  // The hash uses the name letters only, so one tag with different types shares a bucket and the
  // full key tells them apart.
  for (const cram_map* m = h->tag_encoding_map[map_hash(tag_key >> 16, tag_key >> 8)]; m; m = m->next)
    if (m->key == tag_key) return m;
  return nullptr;
}

cram_slice_header* cram_slice_header_decode(cram_fd* fd, cram_block* b) {
  if (b->content_type != MAPPED_SLICE && b->content_type != UNMAPPED_SLICE) {
    fd->err |= kCramErrIO;
    return nullptr;
  }
  if (!decompress(fd, b)) return nullptr;
  auto* h = new (std::nothrow) cram_slice_header();
  if (!h) {
    fd->err |= kCramErrMemory;
    return nullptr;
  }
  Reader r{b->data, b->data + b->uncomp_size};
  h->content_type = b->content_type;
  if (b->content_type == MAPPED_SLICE) {
    h->ref_seq_id = r.itf8();
    h->ref_seq_start = r.itf8();
    h->ref_seq_span = r.itf8();
  } else {
    h->ref_seq_id = -1;  // unmapped reads
  }
  h->num_records = r.itf8();
  int major = fd->version >> 8;
  // The counter is a 32-bit ITF8 in version 2 and a 64-bit LTF8 from version 3; version 1 has
  // none, and the field keeps its initial value.
  if (major == 2)
    h->record_counter = r.itf8();
  else if (major >= 3)
    h->record_counter = r.ltf8();
  h->num_blocks = r.itf8();
  int32_t n = r.itf8();
  // Checked before the allocation, since n sizes it; every id needs at least one byte.
  if (!r.ok || n < 0 || n > r.end - r.p || h->num_blocks < 0 || h->num_records < 0) {
    fd->err |= kCramErrIO;
    cram_free_slice_header(h);
    return nullptr;
  }
  h->block_content_ids = static_cast<int32_t*>(malloc(sizeof(int32_t) * static_cast<size_t>(n ? n : 1)));
  if (!h->block_content_ids) {
    fd->err |= kCramErrMemory;
    cram_free_slice_header(h);
    return nullptr;
  }
  h->num_content_ids = n;
  for (int32_t i = 0; i < n; i++) h->block_content_ids[i] = r.itf8();
  if (b->content_type == MAPPED_SLICE) h->ref_base_id = r.itf8();
  if (major >= 2) {
    const unsigned char* md5 = r.take(16);
    if (md5) memcpy(h->md5, md5, 16);
  }
  // One test covers the ids, the reference base id and the MD5, because a failed read stays
  // recorded.
  if (!r.ok) {
    fd->err |= kCramErrIO;
    cram_free_slice_header(h);
    return nullptr;
  }
  return h;
}

void cram_free_slice_header(cram_slice_header* h) {
  if (!h) return;
  free(h->block_content_ids);
  delete h;
}
