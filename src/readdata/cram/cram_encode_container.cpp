// Container encoding: each slice's worth of records is described against
// the reference span of its run as soon as it is complete; once the
// container is closed a codec is chosen per data series from the counts;
// every record is then written through the codecs into the core and
// external blocks, which are compressed; slice headers, the compression
// header, landmarks and container header fields follow. Also writing an
// encoded container and renumbering one that is copied into another file.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "readdata/bam/bam_record.h"
#include "readdata/cram/cram_codecs.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_encode.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/cram_md5.h"
#include "readdata/cram/cram_ref.h"
#include "readdata/cram/cram_reftable.h"
#include "readdata/cram/cram_stats.h"

// Blocks sit in blk until compress_slice moves them to blocks and clears their slots, so none is
// freed from both places.
cram_enc_slice::~cram_enc_slice() {
  for (cram_block*& b : blk) cram_free_block(b);
  for (cram_block* b : blocks) cram_free_block(b);
  cram_free_block(hdr_block);
  free(hdr.block_content_ids);
}

cram_enc_stream::~cram_enc_stream() {
  // The entries are made on first use by compress_slice and are kept from one container to the
  // next.
  for (cram_metrics* m : metrics) free(m);
}

void cram_free_enc_stream(cram_fd* fd) {
  delete fd->enc_stream;
  fd->enc_stream = nullptr;
}

cram_enc_container::~cram_enc_container() {
  for (cram_stats* s : stats) cram_stats_release(s);
  for (cram_coder* c : codecs) cram_free_codec(c);
  for (cram_enc_slice* s : slices) delete s;
  // A record copy is two allocations, the struct and its data; slots may be null.
  for (BamRecord* b : recs)
    if (b) {
      free(b->data);
      free(b);
    }
}

namespace {

// External content id of each data series with a slot.
int32_t series_content_id(int ds) {
  switch (ds) {
    case DS_BF: return 15;
    case DS_CF: return 16;
    case DS_AP: return 17;
    case DS_RG: return 18;
    case DS_MQ: return 19;
    case DS_NS: return 20;
    case DS_MF: return 21;
    case DS_TS: return 22;
    case DS_NP: return 23;
    case DS_NF: return 24;
    case DS_RL: return 25;
    case DS_FN: return 26;
    case DS_FC: return 27;
    case DS_FP: return 28;
    case DS_DL: return 29;
    case DS_BA: return 30;
    case DS_BS: return 31;
    case DS_TL: return 32;
    case DS_RI: return 33;
    case DS_RS: return 34;
    case DS_PD: return 35;
    case DS_HC: return 36;
    case DS_BB: return 37;
    case DS_QQ: return 38;
    case DS_TN: return 39;
    case DS_TC: return 44;
    case DS_RN: return kCramIdName;
    case DS_QS: return kCramIdQual;
    case DS_IN: return kCramIdIns;
    case DS_SC: return kCramIdSoftClip;
    default: return -1;
  }
}

// Data series in the order of the compression header's encoding map.
struct SeriesName {
  // Two letters and a terminator, since store_params measures the name with strlen.
  const char key[3];
  int ds;
};
const SeriesName kMapOrder[] = {
    {"BF", DS_BF}, {"CF", DS_CF}, {"RL", DS_RL}, {"AP", DS_AP}, {"RG", DS_RG}, {"MF", DS_MF}, {"NS", DS_NS},
    {"NP", DS_NP}, {"TS", DS_TS}, {"NF", DS_NF}, {"TC", DS_TC}, {"TN", DS_TN}, {"TL", DS_TL}, {"FN", DS_FN},
    {"FC", DS_FC}, {"FP", DS_FP}, {"BS", DS_BS}, {"IN", DS_IN}, {"DL", DS_DL}, {"BA", DS_BA}, {"BB", DS_BB},
    {"MQ", DS_MQ}, {"RN", DS_RN}, {"QS", DS_QS}, {"QQ", DS_QQ}, {"RI", DS_RI}, {"SC", DS_SC}, {"RS", DS_RS},
    {"PD", DS_PD}, {"HC", DS_HC},
};

// These series go through put_byte in write_records and the others through put_int. The two must
// agree, because the kind chosen from this sets how wide a value the encoder reads.
bool is_byte_series(int ds) { return ds == DS_FC || ds == DS_BA || ds == DS_BS; }

void release_ref(cram_fd* fd, cram_enc_container* e) {
  // The flag makes a repeated call harmless, so failure paths can call this whatever state the
  // reference is in.
  if (e->ref_fetched) cram_fd_release_ref_span(fd, nullptr, e->ref);
  e->ref = nullptr;
  e->ref_fetched = false;
}

// The reference runs of a slice with their record counts, from its records:
// one run for a single-reference slice (its header's extents), one per
// stretch of records on one reference for a multi-reference slice.
void slice_runs(cram_enc_slice* s) {
  // Runs already worked out are kept: after release_slice_data there are no records left to derive
  // them from.
  if (!s->runs.empty()) return;
  const std::vector<cram_enc_rec>& recs = s->recs;
  const bool multi = s->hdr.ref_seq_id == -2;
  for (size_t k = 0; k < recs.size();) {
    const int32_t ref = recs[k].ref_id, start = recs[k].apos;
    int32_t end = recs[k].aend;
    cram_slice_run run;
    size_t j = k;
    // Without multi the test passes for each record, so the whole slice becomes one run.
    for (; j < recs.size() && (!multi || recs[j].ref_id == ref); ++j) {
      // A later record can end before an earlier one, so the furthest end has to be tracked.
      end = std::max(end, recs[j].aend);
      // The conditional picks which counter to increment: the unmapped flag or a missing reference
      // counts as unmapped.
      ++((recs[j].flags & 0x4) || recs[j].ref_id < 0 ? run.unmapped : run.mapped);
    }
    run.ref = multi ? ref : s->hdr.ref_seq_id;
    // Starts become zero-based here while the span stays a length. Records covering 101..150 and
    // 120..180 give start 100 and span 80.
    run.start = multi ? start - 1 : s->hdr.ref_seq_start - 1;
    run.span = multi ? end - start + 1 : s->hdr.ref_seq_span;
    s->runs.push_back(run);
    k = j;
  }
}

// Drops what a slice keeps of its records once they are in its blocks,
// apart from the reference runs the index needs.
void release_slice_data(cram_enc_slice* s) {
  // Has to come first, as the runs are computed from the records dropped below.
  slice_runs(s);
  // Swapping with an empty temporary gives the memory back, where clear() would keep the capacity.
  std::vector<cram_enc_rec>().swap(s->recs);
  std::vector<cram_enc_feature>().swap(s->feats);
  std::string().swap(s->seqs);
}

// Drops what only the encoding needs of a container: the counts, the
// compression memory, the codecs and the tag dictionary.
void release_series_data(cram_enc_container* e) {
  // The pointers are nulled because the container's destructor goes over the same arrays later.
  for (cram_stats*& st : e->stats) {
    cram_stats_release(st);
    st = nullptr;
  }
  for (cram_coder*& cd : e->codecs) {
    cram_free_codec(cd);
    cd = nullptr;
  }
  std::set<int32_t>().swap(e->tag_keys);
  std::string().swap(e->td);
  std::unordered_map<std::string, int32_t>().swap(e->tag_lines);
}

// Chooses every data series' codec from the container's counts.
int choose_codecs(cram_fd* fd, cram_enc_container* e) {
  const bool v3 = fd->version >= kCramVersion30;
  static const int kByStats[] = {DS_BF, DS_CF, DS_RG, DS_MQ, DS_NS, DS_MF, DS_TS, DS_NP, DS_NF, DS_RL, DS_FN,
                                 DS_FP, DS_DL, DS_FC, DS_BA, DS_BS, DS_AP, DS_TL, DS_RI, DS_RS, DS_PD, DS_HC};
  for (int ds : kByStats) {
    // A series without samples gets no codec. It is then left out of the compression header, and
    // write_records fails if it meets a value for it.
    cram_stats* st = e->stats[ds];
    // Unsorted starts are stored whole, whatever was counted.
    if ((!st || st->nsamp == 0) && !(ds == DS_AP && !e->sorted)) continue;
    const int32_t kind = is_byte_series(ds) ? E_BYTE : E_INT;
    cram_coder* c;
    if (ds == DS_AP && !e->sorted) {
      // BETA reads this pair as its low and high end. With max_apos 1000 each start takes 10 bits.
      const int32_t range[2] = {0, e->max_apos};
      c = cram_encoder_new(E_BETA, nullptr, kind, range, fd->version);
    } else {
      // The counts decide the encoding. The content id passed along matters to EXTERNAL, while
      // HUFFMAN works from the counts alone.
      const cram_encoding enc = cram_stats_encoding(fd, st);
      const int32_t id = series_content_id(ds);
      // BETA takes its range from the counts; given parameters it would read
      // them as the range, and the content id is a single value.
      c = cram_encoder_new(enc, st, kind, enc == E_BETA ? nullptr : &id, fd->version);
    }
    // Codecs made so far stay in the container, which frees them.
    if (!c) return -1;
    e->codecs[ds] = c;
  }
  // Names, inserted bases and soft clips end with a 0 byte, each kind in a block of its own.
  const cram_byte_array_stop_params rn{0, kCramIdName}, in{0, kCramIdIns}, sc{0, kCramIdSoftClip};
  const int32_t qs = kCramIdQual;
  // These four don't depend on the counts and are made for every container. write_records puts
  // nothing through them, but the compression header has to tell readers where the bytes are.
  if (!(e->codecs[DS_RN] = cram_encoder_new(E_BYTE_ARRAY_STOP, nullptr, E_BYTE_ARRAY_BLOCK, &rn, fd->version)) ||
      !(e->codecs[DS_QS] = cram_encoder_new(E_EXTERNAL, nullptr, E_BYTE, &qs, fd->version)) ||
      !(e->codecs[DS_IN] = cram_encoder_new(E_BYTE_ARRAY_STOP, nullptr, E_BYTE_ARRAY, &in, fd->version)) ||
      !(e->codecs[DS_SC] = cram_encoder_new(E_BYTE_ARRAY_STOP, nullptr, E_BYTE_ARRAY, &sc, fd->version)))
    return -1;
  if (v3) {
    const int32_t len_id = kCramIdBBLen, val_id = 37;
    // Lengths and bases go to separate external blocks. The pointers to locals are fine, since
    // cram_encoder_new copies the ids before it returns.
    const cram_byte_array_len_params bb{E_EXTERNAL, E_EXTERNAL, &len_id, &val_id};
    if (!(e->codecs[DS_BB] = cram_encoder_new(E_BYTE_ARRAY_LEN, nullptr, E_BYTE_ARRAY, &bb, fd->version))) return -1;
  }
  return 0;
}

}  // namespace

cram_block* cram_enc_block(cram_enc_container* e, cram_enc_slice* s, int32_t id) {
  // A block is made on first request and the same one is returned after that, so appends for one
  // id gather in one place. The slice owns it; id must be a valid index of blk.
  if (!s->blk[id]) {
    cram_block* b = cram_new_block(EXTERNAL, id);
    if (!b) return nullptr;
    // Room for the largest size seen and a little more, not the power of
    // two above it: a container's described slices all hold their blocks.
    if (e->block_hint[id] > 0) {
      // A largest size of 800 reserves 800 + 100 + 64 = 964 bytes.
      const size_t want = size_t(e->block_hint[id]) + size_t(e->block_hint[id]) / 8 + 64;
      if (!(b->data = static_cast<unsigned char*>(malloc(want)))) {
        cram_free_block(b);
        return nullptr;
      }
      b->alloc = int64_t(want);
    }
    s->blk[id] = b;
  }
  return s->blk[id];
}

void cram_enc_note_block_sizes(cram_enc_container* e, const cram_enc_slice* s) {
  // Hints only grow, and slots without a block leave theirs alone.
  for (int i = 0; i < kCramBlockEntries; ++i)
    if (s->blk[i]) e->block_hint[i] = std::max<int64_t>(e->block_hint[i], s->blk[i]->uncomp_size);
}

namespace {

// Points every codec at its block in slice s, making the blocks.
int route_codecs(cram_enc_container* e, cram_enc_slice* s, cram_block* entry[kCramBlockEntries]) {
  // Codecs belong to the container but their out pointers to one slice, so this has to run again
  // for each slice before write_records. The core block must already be in blk[0].
  auto ext = [&](int32_t id) -> cram_block* { return cram_enc_block(e, s, id); };
  // entry tells compress_slice which block holds each id's data. It starts as the slice's own
  // blocks, and series coded as bits are then pointed at the core block.
  for (int i = 0; i < kCramBlockEntries; ++i) entry[i] = s->blk[i];
  for (int ds = 0; ds < DS_END; ++ds) {
    cram_coder* c = e->codecs[ds];
    if (!c) continue;
    switch (c->codec) {
      case E_EXTERNAL:
        if (!(c->out = ext(c->u.external.content_id))) return -1;
        entry[c->u.external.content_id] = c->out;
        break;
      case E_BYTE_ARRAY_STOP:
        if (!(c->out = ext(c->u.byte_array_stop.content_id))) return -1;
        entry[c->u.byte_array_stop.content_id] = c->out;
        break;
      case E_BYTE_ARRAY_LEN: {
        cram_coder* l = c->u.byte_array_len.len_codec;
        cram_coder* v = c->u.byte_array_len.val_codec;
        // The nested codecs do the writing, so they get the blocks and the outer codec's own out
        // stays unset.
        for (cram_coder* part : {l, v}) {
          if (part->codec == E_EXTERNAL) {
            if (!(part->out = ext(part->u.external.content_id))) return -1;
            entry[part->u.external.content_id] = part->out;
          } else {
            part->out = s->blk[0];
          }
        }
        break;
      }
      default:
        c->out = s->blk[0];
        {
          // Marks the series as living in the core block, which lets compress_slice skip the id
          // instead of treating it as an external block.
          const int32_t id = series_content_id(ds);
          if (id >= 0 && id < kCramBlockEntries) entry[id] = s->blk[0];
        }
        break;
    }
  }
  return 0;
}

// Passes single values to a series' codec. A series without one gives -1, which the caller ORs
// into its result.
struct SliceWriter {
  cram_enc_container* e;
  cram_enc_slice* s;
  int put_int(int ds, int32_t v) {
    cram_coder* c = e->codecs[ds];
    return c ? c->encode(nullptr, c, reinterpret_cast<char*>(&v), 1) : -1;
  }
  int put_byte(int ds, int v) {
    cram_coder* c = e->codecs[ds];
    // The byte encoders read one char through the pointer, so the int is narrowed first; its own
    // address would give a different byte on a big-endian machine.
    char ch = char(v);
    return c ? c->encode(nullptr, c, &ch, 1) : -1;
  }
};

// Every record of the slice through the codecs, in the order readers take
// the values.
int write_records(cram_fd* fd, cram_enc_container* e, cram_enc_slice* s) {
  SliceWriter w{e, s};
  const bool multi = s->hdr.ref_seq_id == -2;
  // Sorted starts are stored as steps from the previous one, beginning at the slice's start. A
  // slice at 1000 with records at 1000, 1004 and 1010 stores 0, 4 and 6.
  int32_t last = s->hdr.ref_seq_start;
  for (const cram_enc_rec& r : s->recs) {
    // The mask keeps the index within the table's 12 flag bits.
    int rc = w.put_int(DS_BF, int32_t(fd->bam_to_cram_flags[r.flags & 0xfff]));
    rc |= w.put_int(DS_CF, r.cram_flags);
    if (multi) rc |= w.put_int(DS_RI, r.ref_id);
    rc |= w.put_int(DS_RL, r.len);
    if (e->sorted) {
      rc |= w.put_int(DS_AP, r.apos - last);
      last = r.apos;
    } else {
      rc |= w.put_int(DS_AP, r.apos);
    }
    rc |= w.put_int(DS_RG, r.rg);
    // Bit 2 stores the mate's details in full; bit 4 stores just the distance to the mate's record
    // in the slice. With neither, nothing about the mate is written.
    if (r.cram_flags & 2) {
      rc |= w.put_int(DS_MF, r.mate_flags);
      rc |= w.put_int(DS_NS, r.mate_ref_id);
      rc |= w.put_int(DS_NP, r.mate_pos);
      rc |= w.put_int(DS_TS, r.tlen);
    } else if (r.cram_flags & 4) {
      rc |= w.put_int(DS_NF, r.mate_line);
    }
    rc |= w.put_int(DS_TL, r.tl);
    // An unmapped record has its bases stored one by one and no features or mapping quality;
    // readers decide by the same flag.
    if (r.flags & BAM_FUNMAP) {
      for (int32_t i = 0; i < r.len && rc == 0; ++i) rc |= w.put_byte(DS_BA, uint8_t(s->seqs[size_t(r.seq + i)]));
    } else {
      rc |= w.put_int(DS_FN, r.nfeature);
      // Feature positions are steps within one record, so this restarts at 0 each time. Positions
      // 5, 9 and 9 are stored as 5, 4 and 0.
      int32_t prev = 0;
      for (int32_t k = 0; k < r.nfeature && rc == 0; ++k) {
        const cram_enc_feature& f = s->feats[size_t(r.feature + k)];
        rc |= w.put_byte(DS_FC, f.code);
        rc |= w.put_int(DS_FP, f.pos - prev);
        prev = f.pos;
        // The code decides which series holds the feature's value, and a reader picks the series
        // by the same code.
        switch (f.code) {
          case 'B': case 'i': rc |= w.put_byte(DS_BA, f.v1); break;
          case 'X': rc |= w.put_byte(DS_BS, f.v1); break;
          case 'D': rc |= w.put_int(DS_DL, f.v1); break;
          case 'N': rc |= w.put_int(DS_RS, f.v1); break;
          case 'P': rc |= w.put_int(DS_PD, f.v1); break;
          case 'H': rc |= w.put_int(DS_HC, f.v1); break;
          case 'b': {
            cram_coder* c = e->codecs[DS_BB];
            // For this feature v1 is an offset into the slice's bases and v2 a length, unlike the
            // others, where v1 is the value itself.
            rc |= c ? c->encode(nullptr, c, s->seqs.data() + f.v1, f.v2) : -1;
            break;
          }
          // Nothing more goes through the codecs for these three.
          case 'I': case 'S': case 'Q': break;
          default:
            fprintf(stderr, "unhandled feature code %c\n", f.code);
            return -1;
        }
      }
      rc |= w.put_int(DS_MQ, r.mqual);
    }
    // Results are ORed together over the record and checked once here, so a failed value ends the
    // slice after its record.
    if (rc) return -1;
  }
  return 0;
}

// Compresses the slice's blocks by the level's policy and compacts them
// behind the core block.
int compress_slice(cram_fd* fd, cram_enc_container* e, cram_enc_slice* s, cram_block* entry[kCramBlockEntries]) {
  const int L = fd->level;
  int32_t M = kCramMaskGzip | kCramMaskGzipRle;
  if (fd->use_bzip2) M |= kCramMaskBzip2;
  if (fd->use_rans) M |= kCramMaskRans0 | kCramMaskRans1;
  if (fd->use_lzma) M |= kCramMaskLzma;
  // Up to level 5 the second mask leaves out three of the methods; it serves the blocks that get
  // no call of their own below.
  const int32_t Mp = L <= 5 ? M & ~0xe : M;
  cram_block* core = s->blk[0];
  cram_metrics** metrics = fd->enc_stream->metrics;
  std::vector<cram_block*> done;
  // Several ids can lead to one block, which must be compressed once. The first call to reach it
  // settles the mask and level, so the specific calls have to come before the general loop.
  auto is_done = [&](cram_block* b) { return std::find(done.begin(), done.end(), b) != done.end(); };
  // A block filled by moving just its write position has no size yet and takes it from there.
  // Without this it would count as empty and be dropped below.
  for (int i = 1; i < kCramBlockEntries; ++i)
    if (s->blk[i] && s->blk[i] != core && s->blk[i]->uncomp_size == 0) s->blk[i]->uncomp_size = int32_t(s->blk[i]->byte);
  auto comp = [&](int i, int32_t mask, int level) -> int {
    cram_block* b = entry[i];
    if (!b || is_done(b)) return 0;
    // Metrics are kept per id in the stream's state, so they carry over from one slice and
    // container to the next.
    if (!metrics[i] && !(metrics[i] = cram_new_metrics())) return -1;
    done.push_back(b);
    return cram_compress_block(fd, b, metrics[i], mask, level);
  };
  if (L > 5 && core->uncomp_size > 500) {
    if (cram_compress_block(fd, core, nullptr, 1, 1) != 0) return -1;
    done.push_back(core);
  }
  if (comp(kCramIdIns, M, L)) return -1;
  if (L == 1) {
    if (comp(kCramIdQual, Mp, 1)) return -1;
    for (int i = 1; i <= 9; ++i)
      if (comp(i, M, 1)) return -1;
  } else if (L == 2) {
    if (comp(kCramIdQual, M, 1) || comp(30, M, 1) || comp(37, M, 1)) return -1;
    for (int i = 1; i <= 9; ++i)
      if (comp(i, M, L)) return -1;
  } else if (L >= 3) {
    if (comp(kCramIdQual, M, L) || comp(30, M, L) || comp(37, M, L)) return -1;
    for (int i = 1; i <= 9; ++i)
      if (comp(i, M, L)) return -1;
  }
  // Names go without two of the method bits and with the level capped at 9.
  if (comp(kCramIdName, M & ~0x810, std::min(L, 9))) return -1;
  if (entry[20] != core && comp(20, M, L)) return -1;
  // Takes what is left. Blocks already done are skipped by comp, and ids pointing at the core
  // block by the test here.
  for (int i = 1; i < kCramBlockEntries; ++i)
    if (entry[i] != core && comp(i, Mp, L)) return -1;

  // Compaction: non-empty external blocks in content-id order.
  s->blocks.push_back(core);
  // The block list owns the core block now; a pointer left here would have it freed twice.
  s->blk[0] = nullptr;
  std::vector<int32_t> ids;
  for (int i = 1; i < kCramBlockEntries; ++i) {
    cram_block* b = s->blk[i];
    if (!b) continue;
    s->blk[i] = nullptr;
    if (b->uncomp_size > 0) {
      s->blocks.push_back(b);
      // Gathered in the same order as the blocks, so the header's id list matches what follows it.
      ids.push_back(b->content_id);
    } else {
      cram_free_block(b);
    }
  }
  // A block left raw stores its bytes as they are.
  for (cram_block* b : s->blocks)
    if (b->method == RAW) b->comp_size = b->uncomp_size;
  s->hdr.num_blocks = int32_t(s->blocks.size());
  s->hdr.num_content_ids = int32_t(ids.size());
  // One extra element keeps the request above zero bytes, for which malloc may return null and
  // look like a failure.
  s->hdr.block_content_ids = static_cast<int32_t*>(malloc(sizeof(int32_t) * (ids.size() + 1)));
  if (!s->hdr.block_content_ids) return -1;
  if (!ids.empty()) memcpy(s->hdr.block_content_ids, ids.data(), sizeof(int32_t) * ids.size());
  return 0;
}

}  // namespace

namespace {

// Fetches the reference span of the run of uncovered records from slot
// `first` of the record copies that share its reference id. 0 or -1.
int fetch_ref(cram_fd* fd, cram_enc_container* e, int32_t first) {
  // The span held for the previous run has to be given back before its pointer is overwritten.
  release_ref(fd, e);
  // The copies of records not yet described occupy slots 0 to n - 1.
  const int32_t n = e->nrec - e->described;
  const int32_t tid = e->recs[size_t(first)]->tid;
  e->ref_id = tid;
  // Records without a reference leave these at their extremes, an empty range that no fetch uses.
  int64_t lo = INT32_MAX, hi = INT32_MIN;
  for (int32_t i = first; i < n && e->recs[size_t(i)]->tid == tid; ++i) {
    if (tid < 0) break;
    const BamRecord* b = e->recs[size_t(i)];
    const int64_t st = int64_t(b->pos) + 1;
    // A record without a CIGAR counts as one base long.
    const int64_t en = b->cigarCount ? b->calcEnd(b->cigar()) : st;
    lo = std::min(lo, st);
    hi = std::max(hi, en);
  }
  e->ref_start = int32_t(lo);
  e->ref_end = int32_t(hi);
  // Leaves e->ref null and still succeeds: these records are described without reference bases.
  if (fd->no_ref || tid < 0) return 0;
  try {
    e->ref = cram_fd_get_ref_span(fd, nullptr, tid, e->ref_start, e->ref_end);
  } catch (const std::bad_alloc&) {
    // The system's refusal, which the writer says once as such: no text
    // of its own here.
    fd->err |= kCramErrMemory;
    return -1;
  } catch (const std::exception& ex) {
    fputs(ex.what(), stderr);
    fd->err |= kCramErrHeader;
    return -1;
  }
  if (!e->ref) {
    fprintf(stderr, "Unable to fetch reference #%d %d..%d\n", tid, e->ref_start, e->ref_end);
    fd->err |= kCramErrIO;
    return -1;
  }
  // Set once there is something to release, since release_ref goes by this flag.
  e->ref_fetched = true;
  // Bases past the contig's end are no reference bases.
  const int64_t len = cram_fd_ref_length(fd, tid);
  if (len >= 0 && e->ref_end > len) e->ref_end = int32_t(len);
  return 0;
}

}  // namespace

// Each record reads the reference only over its own extent, so the span of
// the slice's run serves it as the container's whole run would.
int cram_describe_records(cram_fd* fd, cram_container* c) {
  cram_enc_container* e = c->enc;
  if (!e) return -1;
  const int32_t n = e->nrec - e->described;
  // Nothing new since the last call is no error, so cram_encode_container can call this without
  // checking for leftovers.
  if (n <= 0) return 0;
  auto fail = [&]() {
    release_ref(fd, e);
    // A more exact error set further down is kept; the format error just makes sure that some
    // error is recorded.
    if (!fd->err) fd->err |= kCramErrFormat;
    return -1;
  };
  const int32_t first = e->described;
  auto* s = new cram_enc_slice();
  // Handed to the container at once, so a failure below leaves the slice to its destructor.
  e->slices.push_back(s);
  s->first = first;
  s->recs.resize(size_t(n));
  s->mates[0].reserve(size_t(n));
  s->last_apos = e->recs[0]->pos + 1;
  // The first slice fixes the container's reference, against which later slices are compared for
  // mixed_refs.
  if (first == 0) e->first_tid = e->recs[0]->tid;
  const int32_t tid = e->recs[0]->tid;
  bool one_ref = true;
  int32_t lo = INT32_MAX, hi = INT32_MIN;
  for (int32_t i = 0; i < n; ++i) {
    const BamRecord* b = e->recs[size_t(i)];
    if (b->tid != tid) one_ref = false;
    if (b->tid != e->first_tid) e->mixed_refs = true;
    // Fetches at the first record and again when the reference changes. Records without a
    // reference don't trigger a fetch, and with no_ref the first call is the only one.
    if ((i == 0 || (!fd->no_ref && b->tid >= 0 && b->tid != e->ref_id)) && fetch_ref(fd, e, i) != 0) return fail();
    if (cram_process_one_read(fd, c, s, &s->recs[size_t(i)], b, i) != 0) {
      fprintf(stderr, "CRAM: cannot encode record %.*s\n", int(b->qnameLen), b->qname());
      return fail();
    }
    // Unsorted records may start or end anywhere, so both limits run over the whole slice.
    lo = std::min(lo, s->recs[size_t(i)].apos);
    hi = std::max(hi, s->recs[size_t(i)].aend);
  }
  // Names point into the record copies, which take the next records now;
  // the tables go whole (a cleared one keeps its buckets).
  for (auto& m : s->mates) std::unordered_map<std::string_view, int32_t>().swap(m);
  cram_slice_header& h = s->hdr;
  h.content_type = MAPPED_SLICE;
  h.num_records = n;
  h.ref_seq_start = lo;
  // Keeps the span from going negative when the records cover no bases.
  h.ref_seq_span = std::max(0, hi - lo + 1);
  // The reference bases the slice covers, for its checksum and embedding
  // (a container of several references gives both up when encoded).
  h.ref_base_id = -1;
  // Stays all zero when there are no reference bases to sum, as with several references or none.
  memset(h.md5, 0, 16);
  // The fetched bases must be of the slice's one reference and reach back to its start, or the
  // offset below would be negative.
  if (one_ref && tid >= 0 && e->ref && e->ref_id == tid && h.ref_seq_start >= e->ref_start) {
    const char* bases = e->ref + (h.ref_seq_start - e->ref_start);
    // Stops at the last fetched base. A slice at 990 with span 20 and bases up to 1000 uses 1000 -
    // 990 + 1 = 11.
    int64_t nbases = std::min<int64_t>(h.ref_seq_span, int64_t(e->ref_end) - h.ref_seq_start + 1);
    if (nbases < 0) nbases = 0;
    if (fd->embed_ref) {
      cram_block* rb = cram_new_block(EXTERNAL, kCramIdEmbeddedRef);
      if (!rb || block_append(rb, bases, size_t(nbases)) != 0) {
        cram_free_block(rb);
        return fail();
      }
      // The slice owns the block from here, so the failure path above is the last that frees it by
      // hand.
      s->blk[kCramIdEmbeddedRef] = rb;
      h.ref_base_id = kCramIdEmbeddedRef;
    }
    cram_md5(bases, size_t(nbases), h.md5);
  }
  release_ref(fd, e);
  // Later slices' blocks start at the sizes this one's reached, the next
  // container's too.
  cram_enc_note_block_sizes(e, s);
  fd->block_hint.assign(e->block_hint, e->block_hint + kCramBlockEntries);
  // Moved last: fetch_ref and the next call derive the number of waiting records from it.
  e->described = e->nrec;
  return 0;
}

cram_block* cram_encode_slice_header(cram_fd* fd, const cram_slice_header* h) {
  cram_block* b = cram_new_block(MAPPED_SLICE, 0);
  if (!b) return nullptr;
  // The fields are appended in the order readers parse them. Failures are gathered and checked
  // once, as a partial header is thrown away whole.
  int bad = 0;
  bad |= block_append_itf8(b, h->ref_seq_id) < 0;
  bad |= block_append_itf8(b, h->ref_seq_start) < 0;
  bad |= block_append_itf8(b, h->ref_seq_span) < 0;
  bad |= block_append_itf8(b, h->num_records) < 0;
  // Version 3 has a 64-bit record counter in LTF8, earlier ones a 32-bit one in ITF8.
  if (fd->version >= kCramVersion30)
    bad |= block_append_ltf8(b, h->record_counter) < 0;
  else
    bad |= block_append_itf8(b, int32_t(h->record_counter)) < 0;
  bad |= block_append_itf8(b, h->num_blocks) < 0;
  bad |= block_append_itf8(b, h->num_content_ids) < 0;
  for (int32_t i = 0; i < h->num_content_ids; ++i) bad |= block_append_itf8(b, h->block_content_ids[i]) < 0;
  bad |= block_append_itf8(b, h->ref_base_id) < 0;
  bad |= block_append(b, h->md5, 16) != 0;
  if (bad) {
    cram_free_block(b);
    return nullptr;
  }
  // The header is stored uncompressed, so both sizes are equal.
  b->comp_size = b->uncomp_size;
  return b;
}

// Writes three maps in turn. Each is gathered in a scratch block first, because its byte size,
// which includes the entry count, and the count itself come before the entries. The caller owns
// the returned block.
cram_block* cram_build_compression_header(cram_fd* fd, cram_container* c) {
  cram_enc_container* e = c->enc;
  const int version = fd->version;
  cram_block* out = cram_new_block(COMPRESSION_HEADER, 0);
  cram_block* map = cram_new_block(0, 0);
  auto fail = [&]() -> cram_block* {
    cram_free_block(out);
    cram_free_block(map);
    return nullptr;
  };
  if (!out || !map) return fail();

  // Preservation map.
  int32_t n = 0;
  bool bad = false;
  // An empty tag dictionary is stored as a single terminator.
  if (e->td.empty()) e->td.push_back('\0');
  bad |= block_append(map, "TD", 2) != 0 || block_append_itf8(map, int32_t(e->td.size())) < 0 ||
         block_append(map, e->td.data(), e->td.size()) != 0;
  ++n;
  // Tells readers that the reference isn't required to restore the bases. Without the entry they
  // assume it is.
  if (fd->embed_ref || fd->no_ref) {
    bad |= block_append(map, "RR\0", 3) != 0;
    ++n;
  }
  static const unsigned char kSM[7] = {'S', 'M', 0x1b, 0x1b, 0x1b, 0x1b, 0x1b};
  bad |= block_append(map, kSM, 7) != 0;
  bad |= block_append(map, "RN\1", 3) != 0;
  // Must agree with write_records, which stores steps between starts when sorted is set and whole
  // positions otherwise.
  const unsigned char ap[3] = {'A', 'P', uint8_t(e->sorted ? 1 : 0)};
  bad |= block_append(map, ap, 3) != 0;
  n += 3;
  bad |= block_append_itf8(out, map->uncomp_size + itf8_size(n)) < 0 || block_append_itf8(out, n) < 0 ||
         block_append(out, map->data, size_t(map->uncomp_size)) != 0;
  if (bad) return fail();

  // Data-series encoding map.
  map->byte = 0;
  map->uncomp_size = 0;
  n = 0;
  for (const SeriesName& s : kMapOrder) {
    cram_coder* cd = e->codecs[s.ds];
    if (!cd) continue;
    // The series name goes in as the prefix, followed by the codec and its parameters.
    if (cd->store(cd, map, s.key, version) < 0) return fail();
    ++n;
  }
  if (block_append_itf8(out, map->uncomp_size + itf8_size(n)) < 0 || block_append_itf8(out, n) < 0 ||
      block_append(out, map->data, size_t(map->uncomp_size)) != 0)
    return fail();

  // Tag encoding map.
  map->byte = 0;
  map->uncomp_size = 0;
  n = 0;
  for (int32_t key : e->tag_keys) {
    const char type = char(key & 0xff);
    // A key packs two tag letters and the type into three bytes: NM with type C is 0x4e4d43.
    const char t0 = char(key >> 16), t1 = char(key >> 8);
    if (block_append_itf8(map, key) < 0) return fail();
    switch (type) {
      case 'A': case 'c': case 'C': case 's': case 'S': case 'i': case 'I': case 'f': {
        const uint8_t size = type == 's' || type == 'S' ? 2 : (type == 'i' || type == 'I' || type == 'f') ? 4 : 1;
        const unsigned char enc[11] = {4, 9, 3, 4, 1, size, 1, 0, 1, 1, 1};
        if (block_append(map, enc, 11) != 0) return fail();
        break;
      }
      case 'B': {
        const bool own = (t0 == 'F' && t1 == 'Z') || (t0 == 'Z' && t1 == 'M');
        const unsigned char enc[8] = {4, 6, 1, 1, uint8_t(own ? 6 : 1), 1, 1, uint8_t(own ? 6 : 1)};
        if (block_append(map, enc, 8) != 0) return fail();
        break;
      }
      case 'Z': case 'H': {
        auto is = [&](const char* t) { return t0 == t[0] && t1 == t[1]; };
        // Tags with a group of their own take another number than the general 9. The choice has to
        // match the block that the tag's values were put into when the records were described.
        uint8_t id = 9;
        if (is("OQ")) id = 2;
        else if (is("BQ")) id = 3;
        else if (is("BD")) id = 4;
        else if (is("BI")) id = 5;
        else if (is("Q2") || is("U2") || is("QT") || is("CQ")) id = 7;
        else if (is("R2") || is("E2") || is("CS") || is("BC") || is("RT")) id = 8;
        const unsigned char enc[4] = {5, 2, 9, id};
        if (block_append(map, enc, 4) != 0) return fail();
        break;
      }
      default:
        fprintf(stderr, "Unsupported SAM aux type '%c'\n", type);
        return fail();
    }
    ++n;
  }
  if (block_append_itf8(out, map->uncomp_size + itf8_size(n)) < 0 || block_append_itf8(out, n) < 0 ||
      block_append(out, map->data, size_t(map->uncomp_size)) != 0)
    return fail();
  cram_free_block(map);
  out->comp_size = out->uncomp_size;
  if (fd->verbose) fprintf(stderr, "Wrote compression block header in %d bytes\n", out->uncomp_size);
  return out;
}

// The order matters: leftover records are described, codecs chosen from the full counts, slices
// written and compressed, and sizes added up last. A container is encoded once; a second call
// fails. With release set, whatever the finished blocks replace is dropped along the way.
int cram_encode_container(cram_fd* fd, cram_container* c, bool release) {
  cram_enc_container* e = c->enc;
  if (!e || e->encoded) return -1;
  auto fail = [&]() {
    release_ref(fd, e);
    if (!fd->err) fd->err |= kCramErrFormat;
    return -1;
  };
  if (e->nrec == 0) return fail();
  // Returns directly, as the failing call has already released the reference and recorded an
  // error.
  if (cram_describe_records(fd, c) != 0) return -1;
  // The copies are no longer needed: the container being filled meanwhile
  // reuses them instead of allocating its own.
  cram_return_records(fd, e);
  // A container whose records name several references is written as a
  // multi-reference one, whoever filled it.
  if (e->mixed_refs) e->multi_ref = true;
  // Steps between starts mean nothing across references. This has to precede choose_codecs and
  // write_records, which both go by the flag.
  if (e->multi_ref) e->sorted = false;
  for (cram_enc_slice* s : e->slices) {
    cram_slice_header& h = s->hdr;
    if (e->multi_ref) {
      h.ref_seq_id = -2;
      h.ref_seq_start = 0;
      h.ref_seq_span = 0;
      memset(h.md5, 0, 16);
      h.ref_base_id = -1;
      // An embedded reference covers one span of one reference, so a slice described with one
      // gives it up, along with its checksum.
      cram_free_block(s->blk[kCramIdEmbeddedRef]);
      s->blk[kCramIdEmbeddedRef] = nullptr;
    } else {
      h.ref_seq_id = e->first_tid;
    }
  }
  {
    // The totals are shared through fd, so they are updated under its lock.
    std::lock_guard<std::mutex> lk(*fd->mutex);
    fd->stats[kCramStatSlices] += int64_t(e->slices.size());
    fd->stats[kCramStatReads] += e->nrec;
  }

  if (choose_codecs(fd, e) != 0) return fail();
  // Made for the first container and then kept, so the compression metrics carry over to later
  // ones.
  if (!fd->enc_stream && !(fd->enc_stream = new (std::nothrow) cram_enc_stream())) {
    fd->err |= kCramErrMemory;
    return fail();
  }
  if (e->multi_ref && fd->verbose) fputs("Multi-ref container\n", stderr);

  int64_t counter = c->record_counter;
  for (size_t k = 0; k < e->slices.size(); ++k) {
    cram_enc_slice* s = e->slices[k];
    cram_slice_header& h = s->hdr;
    if (fd->verbose) fprintf(stderr, "Encode slice %d\n", int(k));
    h.record_counter = counter;
    counter += h.num_records;
    c->num_records += h.num_records;

    s->blk[0] = cram_new_block(CORE, 0);
    // Grown once to the largest core size seen, which saves put_bits from growing it byte by byte.
    if (!s->blk[0] || (e->block_hint[0] > 0 && block_grow(s->blk[0], size_t(e->block_hint[0])) != 0)) return fail();
    cram_block* entry[kCramBlockEntries];
    if (route_codecs(e, s, entry) != 0 || write_records(fd, e, s) != 0) return fail();
    // Has to come before compression, which empties the block table the sizes are read from.
    cram_enc_note_block_sizes(e, s);
    if (compress_slice(fd, e, s, entry) != 0) {
      fd->err |= kCramErrCompression;
      return fail();
    }
    // Built after compression, since the block count and content ids are settled there.
    if (!(s->hdr_block = cram_encode_slice_header(fd, &h))) return fail();
    // Everything the slice's records said is in its blocks now.
    if (release) release_slice_data(s);
  }

  if (!(c->comp_hdr_block = cram_build_compression_header(fd, c))) return fail();
  c->comp_hdr_block->comp_size = c->comp_hdr_block->uncomp_size;
  // Landmarks are offsets of the slice headers from the end of the container header. With 300
  // bytes of compression header and slices of 5000 and 4000 bytes they are 300 and 5300, and the
  // length is 9300.
  int64_t D = cram_block_size_on_stream(fd, c->comp_hdr_block);
  c->num_landmarks = int32_t(e->slices.size());
  free(c->landmark);
  c->landmark = static_cast<int32_t*>(malloc(sizeof(int32_t) * e->slices.size()));
  if (!c->landmark) return fail();
  // Counts the compression header; the loop adds each slice's header and its blocks.
  c->num_blocks = 1;
  for (size_t k = 0; k < e->slices.size(); ++k) {
    cram_enc_slice* s = e->slices[k];
    c->landmark[k] = int32_t(D);
    D += cram_block_size_on_stream(fd, s->hdr_block);
    for (cram_block* b : s->blocks) D += cram_block_size_on_stream(fd, b);
    c->num_blocks += 1 + s->hdr.num_blocks;
  }
  // Checked once at the end: D never shrinks, so if it fits, the landmarks taken on the way did
  // too.
  if (D > INT32_MAX) return fail();
  c->length = int32_t(D);
  c->multi_ref = e->multi_ref;
  if (e->multi_ref) {
    c->ref_seq_id = -2;
    c->ref_seq_start = 0;
    c->ref_seq_span = 0;
  } else {
    const cram_slice_header& h0 = e->slices[0]->hdr;
    c->ref_seq_id = h0.ref_seq_id;
    c->ref_seq_start = h0.ref_seq_start;
    // Ends are exclusive here. Slices at 100 with span 50 and at 140 with span 30 end at 150 and
    // 170, so the container spans 70.
    int64_t end = int64_t(h0.ref_seq_start) + h0.ref_seq_span;
    for (cram_enc_slice* s : e->slices) end = std::max(end, int64_t(s->hdr.ref_seq_start) + s->hdr.ref_seq_span);
    c->ref_seq_span = int32_t(end - h0.ref_seq_start);
  }
  c->num_bases = e->num_bases;
  release_ref(fd, e);
  // The functions below refuse a container until this is set.
  e->encoded = true;
  // The counts, codecs and tag dictionary are in the compression header
  // now; a container kept for a later merge holds none of it.
  if (release) release_series_data(e);
  return 0;
}

int cram_write_container(cram_fd* fd, cram_container* c) {
  cram_enc_container* e = c->enc;
  if (!e || !e->encoded) return -1;
  // The order of writing here has to follow the one in which cram_encode_container added up the
  // landmarks.
  if (cram_write_container_header(fd, c) != 0 || cram_write_block(fd, c->comp_hdr_block) != 0) return -1;
  for (cram_enc_slice* s : e->slices) {
    if (cram_write_block(fd, s->hdr_block) != 0) return -1;
    for (cram_block* b : s->blocks)
      if (cram_write_block(fd, b) != 0) return -1;
  }
  fd->stats[kCramStatContainers]++;
  // Flushing brings a failed write to light now, while errno still tells the cause.
  if (fflush(fd->fp) != 0) {
    fd->err |= kCramErrIO;
    fd->write_errno = errno;
    return -1;
  }
  return 0;
}

int cramlib_slice_extents(cram_container* c, int i, std::vector<cram_slice_run>* out) {
  cram_enc_container* e = c ? c->enc : nullptr;
  // Cleared before the checks, so a failed call leaves no old runs behind.
  out->clear();
  if (!e || !e->encoded || i < 0 || size_t(i) >= e->slices.size()) return -1;
  cram_enc_slice* s = e->slices[size_t(i)];
  // Works after the records are gone too, as the runs were saved before their release.
  slice_runs(s);
  *out = s->runs;
  return 0;
}

void cram_release_slice_records(cram_container* c) {
  cram_enc_container* e = c ? c->enc : nullptr;
  if (!e || !e->encoded) return;
  // Repeating this does no harm: the saved runs stay and the swaps find empty containers.
  for (cram_enc_slice* s : e->slices) release_slice_data(s);
}

// Writes just the slices' blocks, without any headers. Those stay in memory, because
// cram_renumber_container may change them before cram_write_container_copy puts them in front of
// the copied data.
int cram_write_slice_data(cram_fd* fd, cram_container* c) {
  cram_enc_container* e = c->enc;
  if (!e || !e->encoded) return -1;
  // A part's containers are kept until the merge: keep only what the merge
  // and the index need, not the records, bases and features.
  cram_release_slice_records(c);
  for (cram_enc_slice* s : e->slices) {
    s->mates[0].clear();
    s->mates[1].clear();
    int64_t n = 0;
    for (cram_block* b : s->blocks) {
      if (cram_write_block(fd, b) != 0) return -1;
      n += cram_block_size_on_stream(fd, b);
    }
    // Freed only once all are written: on a failed write the slice still
    // owns every block, and its destructor frees each once.
    for (cram_block*& b : s->blocks) {
      cram_free_block(b);
      b = nullptr;
    }
    s->blocks.clear();
    // Tells the copying function how many bytes of the part belong to this slice; a negative size
    // there means the slice was never written out.
    s->data_size = n;
  }
  if (fflush(fd->fp) != 0) {
    fd->err |= kCramErrIO;
    fd->write_errno = errno;
    return -1;
  }
  return 0;
}

// Headers come from memory and slice data from the part, which must be positioned at the first
// slice's data or at the gap before it. skips, if given, holds for each slice the bytes to pass
// over first.
int cram_write_container_copy(cram_fd* fd, cram_container* c, const int64_t* skips, FILE* part) {
  cram_enc_container* e = c->enc;
  if (!e || !e->encoded) return -1;
  if (cram_write_container_header(fd, c) != 0 || cram_write_block(fd, c->comp_hdr_block) != 0) return -1;
  char buf[16384];
  for (size_t k = 0; k < e->slices.size(); ++k) {
    cram_enc_slice* s = e->slices[k];
    if (s->data_size < 0 || cram_write_block(fd, s->hdr_block) != 0) return -1;
    // The seek is relative, so the slices have to be taken in the order they lie in the part.
    if (skips && skips[k] > 0 && fseeko(part, skips[k], SEEK_CUR) != 0) {
      fd->err |= kCramErrIO;
      return -1;
    }
    for (int64_t left = s->data_size; left > 0;) {
      // The last round asks for just the remainder, so that reading stops exactly where the next
      // slice or gap begins.
      const size_t want = size_t(std::min<int64_t>(left, int64_t(sizeof buf)));
      if (fread(buf, 1, want, part) != want) {
        // A part shorter than its slices: the output would be damaged.
        fd->err |= kCramErrIO;
        return -1;
      }
      if (fwrite(buf, 1, want, fd->fp) != want) {
        fd->err |= kCramErrIO;
        fd->write_errno = errno;
        return -1;
      }
      left -= int64_t(want);
    }
  }
  fd->stats[kCramStatContainers]++;
  if (fflush(fd->fp) != 0) {
    fd->err |= kCramErrIO;
    fd->write_errno = errno;
    return -1;
  }
  return 0;
}

// Has to be called in output order and before the container is written, as numbering continues
// from fd's running counter.
int cram_renumber_container(cram_fd* fd, cram_container* c) {
  cram_enc_container* e = c->enc;
  if (!e || !e->encoded) return -1;
  c->record_counter = fd->record_counter;
  int64_t change = 0;
  for (size_t k = 0; k < e->slices.size(); ++k) {
    cram_enc_slice* s = e->slices[k];
    // Moved by what the earlier slice headers grew or shrank; the first landmark stays as it is.
    c->landmark[k] += int32_t(change);
    s->hdr.record_counter = fd->record_counter;
    fd->record_counter += s->hdr.num_records;
    cram_block* nb = cram_encode_slice_header(fd, &s->hdr);
    if (!nb) return -1;
    // The counter has a variable length: going from 100 to 20000 takes it from one byte to three,
    // which shifts whatever follows. The old header must still exist here to be measured.
    change += cram_block_size_on_stream(fd, nb) - cram_block_size_on_stream(fd, s->hdr_block);
    cram_free_block(s->hdr_block);
    s->hdr_block = nb;
  }
  // The length covers the slice headers, so their total change is added to it as well.
  c->length += int32_t(change);
  return 0;
}
