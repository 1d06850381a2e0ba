#include "readdata/cram/cram_slice_decode.h"

#include <algorithm>
#include <memory>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "readdata/cram/cram_codecs.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_decode.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/cram_md5.h"
#include "readdata/cram/cram_ref.h"
#include "readdata/cram/cram_reftable.h"
#include "readdata/cram/cram_sam_header.h"

cram_slice_decoding::~cram_slice_decoding() {
  cram_free_block(aux);
  cram_free_block(name_blk);
}

namespace {

// One spare decoding per thread: the next slice decoded on the thread takes
// over its buffers, which are then neither regrown nor faulted in afresh
// slice after slice. A spare larger than any usual slice needs is dropped.
thread_local std::unique_ptr<cram_slice_decoding> t_spare_decoding;
constexpr size_t kMaxSpareBytes = size_t(64) << 20;

size_t decoding_bytes(const cram_slice_decoding* d) {
  size_t n = d->recs.capacity() * sizeof(cram_rec) + d->cigar.capacity() * sizeof(uint32_t) +
             d->names.capacity() + d->seqs.capacity() + d->quals.capacity();
  for (const cram_block* b : {d->aux, d->name_blk})
    if (b) n += size_t(b->alloc);
  return n;
}

void empty_block(cram_block* b) {
  b->uncomp_size = b->comp_size = 0;
  b->byte = 0;
  b->bit = 7;
}

// An empty decoding with its two blocks: the spare when there is one.
cram_slice_decoding* take_decoding() {
  cram_slice_decoding* d = t_spare_decoding.release();
  if (!d) d = new cram_slice_decoding();
  if (!d->aux) d->aux = cram_new_block(0, 0);
  if (!d->name_blk) d->name_blk = cram_new_block(0, 0);
  return d;
}

}  // namespace

void cram_free_slice_decoding(cram_slice_decoding* d) {
  if (!d) return;
  if (t_spare_decoding || decoding_bytes(d) > kMaxSpareBytes) {
    delete d;
    return;
  }
  d->recs.clear();
  d->cigar.clear();
  d->names.clear();
  d->seqs.clear();
  d->quals.clear();
  if (d->aux) empty_block(d->aux);
  if (d->name_blk) empty_block(d->name_blk);
  t_spare_decoding.reset(d);
}

namespace {

// Once per process each: bases that lie outside the reference become N.
std::atomic<bool> g_warned_inside{false};
std::atomic<bool> g_warned_tail{false};

// Sequence bytes one slice may hold: a hostile read length must not
// allocate without bound.
constexpr int64_t kMaxSliceBases = int64_t(1) << 29;
// Records one slice may hold (writers use thousands).
constexpr int32_t kMaxSliceRecords = 1 << 22;

struct Feature {
  char code;
  int32_t pos;   // 1-based read position
  int32_t len;   // D N P H length, or array length
  int32_t data;  // offset of array bytes in the record's scratch
  char base;
  char qual;
};

struct Decoder {
  cram_fd* fd;
  cram_comp_header* ch;
  cram_slice* s;
  cram_block* core;
  cram_slice_decoding* d;
  CramSamHeader* h;
  // Reference bases in use: ref[p - ref_start] is 1-based position p, for
  // p in [ref_start, ref_end]; beyond ref_end the reference has no base.
  const char* ref = nullptr;
  int64_t ref_start = 0;
  int64_t ref_end = -1;
  bool slice_ref_fetched = false;  // released to the cache at the end
  std::vector<Feature> feats;
  std::string scratch;
  // A record decoded as "*" (CRAM flag 0x8) may store a read length of 0
  // while its features still describe the whole alignment (soft clips and
  // insertions included): their arrays are decoded here, and its bases and
  // qualities, needed only to walk the features, go to `sink`.
  std::string wide;
  std::string sink;

  int get_int(int ds, int32_t* v) {
    cram_coder* c = ch->codecs[ds];
    if (!c) return -2;
    int n = 1;
    return c->decode(s, c, core, reinterpret_cast<char*>(v), &n);
  }
  int get_bytes(int ds, char* out, int n) {
    cram_coder* c = ch->codecs[ds];
    if (!c) return -2;
    return n > 0 ? c->decode(s, c, core, out, &n) : 0;
  }
  // A byte array; room bounds it. Its length in *len.
  int get_array(int ds, char* out, int room, int* len) {
    cram_coder* c = ch->codecs[ds];
    if (!c) return -2;
    *len = room;
    int rc = c->decode(s, c, core, out, len);
    if (rc == 0 && (*len < 0 || *len > room)) return -1;
    return rc;
  }
};

int fail(cram_fd* fd) {
  fd->err |= kCramErrIO;
  return -1;
}

// Fixed size of an aux value of this type, 0 when it varies.
int aux_fixed_size(char type) {
  switch (type) {
    case 'A': case 'c': case 'C': return 1;
    case 's': case 'S': return 2;
    case 'i': case 'I': case 'f': return 4;
    default: return 0;
  }
}

void put_cigar(std::vector<uint32_t>& out, uint32_t op, int64_t len, int32_t* count) {
  if (len <= 0) return;
  out.push_back(uint32_t(len) << 4 | op);
  ++*count;
}

// Decodes the read features of a mapped record, then rebuilds its bases,
// qualities and CIGAR against the reference and writes MD/NM.
int decode_features(Decoder& dc, cram_rec& r, int32_t i, bool has_md, bool has_nm) {
  cram_fd* fd = dc.fd;
  cram_slice_decoding* d = dc.d;
  const int32_t rl = r.len;
  const bool no_seq = r.cram_flags & 0x8;
  // How far the features may reach into the read: its stored length, or
  // for a record without bases the longest alignment we accept.
  constexpr int32_t kNoSeqReach = 1 << 24;
  const int32_t reach = no_seq ? std::max(rl, kNoSeqReach) : rl;
  int rc = 0;
  int32_t nf = 0;
  if (int e = dc.get_int(DS_FN, &nf)) return e == -2 ? fail(fd) : -1;
  if (nf < 0 || nf > rl + 1 + (1 << 20)) return fail(fd);
  dc.feats.clear();
  dc.scratch.clear();
  int32_t prev = 0;
  bool any_qual = false;
  const bool v1 = (fd->version >> 8) == 1;
  for (int32_t k = 0; k < nf; ++k) {
    Feature f{};
    char code = 0;
    int32_t fp = 0;
    if (dc.get_bytes(DS_FC, &code, 1) != 0 || dc.get_int(DS_FP, &fp) != 0) return fail(fd);
    f.code = code;
    f.pos = prev + fp;
    prev = f.pos;
    if (f.pos < 1 || f.pos > reach + 1) return fail(fd);
    const int room = reach - f.pos + 1;
    auto array = [&](int ds) {
      size_t at = dc.scratch.size();
      int len = 0;
      if (no_seq) {
        // One buffer of the widest reach, made once: growing the scratch by
        // the reach for every feature would clear megabytes each time.
        const int cap = std::min(std::max(room, 0), 1 << 20);
        if (dc.wide.size() < size_t(cap) + 1) dc.wide.resize(size_t(cap) + 1);
        int e = dc.get_array(ds, dc.wide.data(), cap, &len);
        if (e != 0) return e;
        dc.scratch.append(dc.wide.data(), size_t(len));
        f.data = int32_t(at);
        f.len = len;
        return 0;
      }
      dc.scratch.resize(at + size_t(std::max(room, 0)) + 1);
      int e = dc.get_array(ds, dc.scratch.data() + at, std::max(room, 0), &len);
      if (e != 0) return e;
      dc.scratch.resize(at + size_t(len));
      f.data = int32_t(at);
      f.len = len;
      return 0;
    };
    int e = 0;
    switch (code) {
      case 'B':
        e = dc.get_bytes(DS_BA, &f.base, 1);
        if (!e) e = dc.get_bytes(DS_QS, &f.qual, 1);
        any_qual = true;
        break;
      case 'X': e = dc.get_bytes(DS_BS, &f.base, 1); break;
      case 'I': e = array(DS_IN); break;
      case 'i': e = dc.get_bytes(DS_BA, &f.base, 1); break;
      case 'D': e = dc.get_int(DS_DL, &f.len); break;
      case 'N': e = dc.get_int(DS_RS, &f.len); break;
      case 'P': e = dc.get_int(DS_PD, &f.len); break;
      case 'H': e = dc.get_int(DS_HC, &f.len); break;
      case 'S': e = array(v1 ? DS_IN : DS_SC); break;
      case 'Q':
        e = dc.get_bytes(DS_QS, &f.qual, 1);
        any_qual = true;
        break;
      case 'b': e = array(DS_BB); break;
      case 'q':
        e = array(DS_QQ);
        any_qual = true;
        break;
      default: return fail(fd);
    }
    if (e == -2) return fail(fd);
    if (e) return fail(fd);
    if (f.len < 0 || (code == 'Q' && f.pos > reach)) return fail(fd);
    dc.feats.push_back(f);
  }
  int32_t mq = 40;
  if (dc.ch->codecs[DS_MQ] && dc.get_int(DS_MQ, &mq) != 0) rc = -1;
  r.mqual = mq;

  // The reference stretch the record covers: consumed bases walked once.
  int64_t refpos = int64_t(r.apos) - 1;
  int64_t qlen = rl;  // read positions the features and the length cover
  {
    // 64 bits: a damaged record's feature lengths may sum past 2^31, and the
    // reach check below must see the real sum before any base is placed.
    int64_t rpos = 1;
    for (const Feature& f : dc.feats) {
      if (f.pos > rpos) {
        refpos += f.pos - rpos;
        rpos = f.pos;
      }
      switch (f.code) {
        case 'B': case 'X': rpos++; refpos++; break;
        case 'I': rpos += f.len; break;
        case 'i': rpos++; break;
        case 'D': case 'N': refpos += f.len; break;
        case 'S': rpos += f.len; break;
        case 'b': rpos += f.len; refpos += f.len; break;
        default: break;
      }
    }
    if (rpos <= rl) refpos += rl - rpos + 1;
    qlen = std::max<int64_t>(rl, rpos - 1);
  }
  if (qlen > reach) return fail(fd);
  const int64_t aend = refpos;
  if (aend > INT32_MAX) return fail(fd);

  // Without a slice span, fetch this record's own stretch, long deletions
  // and skips included.
  const char* ref = dc.ref;
  int64_t ref_start = dc.ref_start, ref_end = dc.ref_end;
  const char* own = nullptr;
  if (!ref && !fd->no_ref && r.ref_id >= 0 && fd->refs && fd->refs->cache) {
    const int32_t hi = int32_t(std::max<int64_t>(aend, r.apos));
    try {
      own = cram_fd_get_ref_span(fd, nullptr, r.ref_id, r.apos, hi);
    } catch (const std::exception& e) {
      fputs(e.what(), stderr);
      return fail(fd);
    }
    if (own) {
      const int64_t flen = cram_fd_ref_length(fd, r.ref_id);
      ref = own;
      ref_start = r.apos;
      ref_end = std::min<int64_t>(hi, flen);
    }
  }
  // Bases beyond the contig's end are not reference bases.
  if (r.ref_id >= 0 && r.ref_id < dc.h->ref_count && dc.h->refs[r.ref_id].length > 0)
    ref_end = std::min<int64_t>(ref_end, dc.h->refs[r.ref_id].length);
  auto ref_base = [&](int64_t p) -> int { return ref && p >= ref_start && p <= ref_end ? ref[p - ref_start] : -1; };

  const bool md_on = fd->decode_md && ref && !no_seq;
  std::string md;
  int64_t md_count = 0;
  int32_t nm = 0;
  char* seq = d->seqs.data() + r.seq;
  char* qual = d->quals.data() + r.qual;
  // Bases of a record without them: walked, never stored.
  const int32_t span = no_seq ? int32_t(qlen) : rl;
  if (no_seq) {
    dc.sink.assign(2 * size_t(span) + 2, 'N');
    seq = dc.sink.data();
    qual = dc.sink.data() + span + 1;
  }
  if (!(r.cram_flags & 1)) memset(qual, 30, size_t(span));

  r.cigar = int32_t(d->cigar.size());
  int32_t ncig = 0;
  uint32_t pend_op = 0;  // M
  int64_t pend_len = 0;
  auto extend = [&](uint32_t op, int64_t n) {
    if (pend_op != op && pend_len > 0) {
      put_cigar(d->cigar, pend_op, pend_len, &ncig);
      pend_len = 0;
    }
    pend_op = op;
    pend_len += n;
  };
  int32_t rpos = 1;
  refpos = int64_t(r.apos) - 1;
  auto copy_match = [&](int32_t n, std::atomic<bool>& warned) {
    // The stretch's reference positions p0..p0+n-1; those inside the
    // reference are copied at once, the others become N.
    const int64_t p0 = refpos + 1;
    int64_t lo = p0, hi = p0 - 1;
    if (ref) {
      lo = std::max(p0, ref_start);
      hi = std::min(p0 + n - 1, ref_end);
    }
    char* out = seq + (rpos - 1);
    if (hi >= lo) {
      memcpy(out + (lo - p0), ref + (lo - ref_start), size_t(hi - lo + 1));
      if (md_on) md_count += hi - lo + 1;
    } else {
      lo = p0 + n;
      hi = lo - 1;
    }
    const int64_t outside = n - (hi - lo + 1);
    if (outside > 0) {
      if (ref || !fd->no_ref) {
        for (int64_t p = p0; p < lo; ++p) out[p - p0] = 'N';
        for (int64_t p = hi + 1; p < p0 + n; ++p) out[p - p0] = 'N';
      }
      if (ref && !warned.exchange(true)) fputs("Ref pos outside of ref sequence boundary\n", stderr);
    }
    extend(0, n);
    refpos += n;
    rpos += n;
  };
  auto md_mismatch = [&](int b) {
    md += std::to_string(md_count);
    md += char(b);
    md_count = 0;
  };
  for (const Feature& f : dc.feats) {
    // Quality features may name bases already placed (inside a soft clip).
    if (f.pos > rpos) copy_match(f.pos - rpos, g_warned_inside);
    const int32_t room = span - rpos + 1;
    switch (f.code) {
      case 'B': {
        if (room < 1) return fail(fd);
        seq[rpos - 1] = f.base;
        qual[rpos - 1] = f.qual;
        const int b = ref_base(refpos + 1);
        if (md_on && b >= 0) {
          if ((b & 0xdf) == (f.base & 0xdf)) {
            md_count++;
          } else {
            md_mismatch(b);
            nm++;
          }
        }
        extend(0, 1);
        rpos++;
        refpos++;
        break;
      }
      case 'X': {
        if (room < 1) return fail(fd);
        const int b = ref_base(refpos + 1);
        const int code = f.base & 3;
        seq[rpos - 1] = b < 0 ? 'N' : dc.ch->substitution_matrix[fd->base_code1[uint8_t(b)] < 4 ? fd->base_code1[uint8_t(b)] : 4][code];
        if (md_on && b >= 0) md_mismatch(b);
        nm++;
        extend(0, 1);
        rpos++;
        refpos++;
        break;
      }
      case 'I':
        if (f.len > room) return fail(fd);
        memcpy(seq + rpos - 1, dc.scratch.data() + f.data, size_t(f.len));
        extend(1, f.len);
        nm += f.len;
        rpos += f.len;
        break;
      case 'i':
        if (room < 1) return fail(fd);
        seq[rpos - 1] = f.base;
        extend(1, 1);
        nm++;
        rpos++;
        break;
      case 'D':
        extend(2, f.len);
        if (md_on) {
          md += std::to_string(md_count);
          md += '^';
          for (int32_t k = 0; k < f.len; ++k) {
            const int b = ref_base(refpos + 1 + k);
            md += b < 0 ? 'N' : char(b);
          }
          md_count = 0;
        }
        nm += f.len;
        refpos += f.len;
        break;
      case 'N':
        extend(3, f.len);
        refpos += f.len;
        break;
      case 'P': extend(6, f.len); break;
      case 'H': extend(5, f.len); break;
      case 'S':
        if (f.len > room) return fail(fd);
        memcpy(seq + rpos - 1, dc.scratch.data() + f.data, size_t(f.len));
        if (pend_len > 0) put_cigar(d->cigar, pend_op, pend_len, &ncig);
        pend_len = 0;
        pend_op = 0;
        put_cigar(d->cigar, 4, f.len, &ncig);
        rpos += f.len;
        break;
      case 'Q':
        if (f.pos > span) return fail(fd);  // only a record without bases can reach past rl
        qual[f.pos - 1] = f.qual;
        break;
      case 'b':
        if (f.len > room) return fail(fd);
        memcpy(seq + rpos - 1, dc.scratch.data() + f.data, size_t(f.len));
        extend(0, f.len);
        rpos += f.len;
        refpos += f.len;
        break;
      case 'q':
        // A stretch of qualities: neither bases nor the alignment move.
        if (f.len > span - f.pos + 1) return fail(fd);
        memcpy(qual + f.pos - 1, dc.scratch.data() + f.data, size_t(f.len));
        break;
      default: break;
    }
  }
  if (rpos <= rl) copy_match(rl - rpos + 1, g_warned_tail);
  if (pend_len > 0) put_cigar(d->cigar, pend_op, pend_len, &ncig);
  r.ncigar = ncig;
  r.aend = int32_t(refpos);

  if (r.cram_flags & 1) {
    if (rl > 0 && dc.get_bytes(DS_QS, qual, rl) != 0) rc = -1;
  } else if (!any_qual) {
    r.no_qual = true;
  }

  if (fd->decode_md && ref && !no_seq && (!has_md || !has_nm)) {
    cram_block* aux = d->aux;
    if (!has_md) {
      md += std::to_string(md_count);
      if (block_append(aux, "MDZ", 3) || block_append(aux, md.c_str(), md.size() + 1)) return fail(fd);
      r.aux_size += int32_t(md.size()) + 4;
    }
    if (!has_nm) {
      unsigned char v[7] = {'N', 'M', 'i', uint8_t(nm), uint8_t(nm >> 8), uint8_t(nm >> 16), uint8_t(uint32_t(nm) >> 24)};
      if (block_append(aux, v, 7)) return fail(fd);
      r.aux_size += 7;
    }
  }
  if (own) cram_fd_release_ref_span(fd, nullptr, own);
  (void)i;
  return rc;
}

// The template length of an attached pair: rightmost end - leftmost start
// + 1, positive for the leftmost record (with equal starts, the first of
// the pair), 0 when either is unmapped or they lie on different references.
void attach_tlen(cram_rec& a, cram_rec& b) {
  int32_t t = 0;
  if (!(a.flags & 4) && !(b.flags & 4) && a.ref_id == b.ref_id) {
    const int64_t left = std::min(a.apos, b.apos);
    const int64_t right = std::max(a.aend, b.aend);
    t = int32_t(right - left + 1);
  }
  bool a_left = a.apos < b.apos || (a.apos == b.apos && ((a.flags & 0x40) || !(b.flags & 0x40)));
  a.tlen = a_left ? t : -t;
  b.tlen = a_left ? -t : t;
  a.tlen_set = b.tlen_set = true;
}

void resolve_mates(std::vector<cram_rec>& recs) {
  const int32_t n = int32_t(recs.size());
  for (int32_t i = 0; i < n; ++i) {
    cram_rec& r = recs[size_t(i)];
    const int32_t m = r.mate_line;
    if (m >= n) {
      fprintf(stderr, "Mate line out of bounds: %d vs [0, %d]\n", m, n - 1);
    } else if (m < 0 || m == i) {
      if (r.mate_flags & 1) r.flags |= 0x1 | 0x20;
      if (r.mate_flags & 2) r.flags |= 0x8;
      if (!(r.flags & 1)) {
        r.mate_ref_id = -1;
        if (!r.tlen_set) r.tlen = 0;
      }
    } else {
      cram_rec& mate = recs[size_t(m)];
      if (!r.tlen_set) {
        if (mate.mate_line == -1) mate.mate_line = i;
        attach_tlen(r, mate);
      }
      r.mate_pos = mate.apos;
      r.mate_ref_id = mate.ref_id;
      r.flags |= 0x1;
      if (mate.flags & 4) {
        r.tlen = 0;
        r.flags |= 0x1 | 0x8;
      }
      if (r.flags & 4) r.tlen = 0;
      if (mate.flags & 0x10) r.flags |= 0x20;
    }
    if (!r.tlen_set) r.tlen = 0;
    r.tlen_set = true;
  }
}

}  // namespace

int cram_slice_needs(cram_fd* fd, cram_comp_header*, cram_slice* s) {
  for (int32_t i = 0; i < s->hdr->num_blocks; ++i) {
    cram_block* b = s->block[i];
    if (b->method != RAW && cram_uncompress_block(b) != 0) return fail(fd);
  }
  return 0;
}

int cram_slice_decode(cram_fd* fd, cram_container* c, cram_slice* s, CramSamHeader* h) {
  cram_comp_header* ch = c->comp_hdr;
  if (!ch || cram_slice_needs(fd, ch, s) != 0) return fail(fd);
  const cram_slice_header* sh = s->hdr;
  if (sh->num_blocks < 1 || s->block[0]->content_type != CORE) return fail(fd);
  cram_block* core = s->block[0];
  core->byte = 0;
  core->bit = 7;

  cram_free_slice_decoding(s->dec);
  s->dec = take_decoding();
  cram_slice_decoding* d = s->dec;
  if (!d->aux || !d->name_blk) {
    fd->err |= kCramErrMemory;
    return -1;
  }
  // Records are added as they decode: a hostile count costs no memory
  // before the data behind it runs out.
  if (sh->num_records > kMaxSliceRecords) return fail(fd);
  d->recs.reserve(size_t(std::min(sh->num_records, 4096)));

  Decoder dc{fd, ch, s, core, d, h};
  const int major = fd->version >> 8;

  // Records carrying the header's trailing "UNKNOWN" read group get none.
  int32_t unknown_rg = -2;
  if (h->rg_count > 0 && h->read_groups[h->rg_count - 1].name &&
      strcmp(h->read_groups[h->rg_count - 1].name, "UNKNOWN") == 0)
    unknown_rg = h->rg_count - 1;

  // The slice's reference: embedded, or fetched from the cache.
  const char* fetched = nullptr;
  if (sh->ref_seq_id >= 0) {
    if (sh->ref_base_id >= 0) {
      cram_block* eb = cram_get_block_by_id(s, sh->ref_base_id);
      if (!eb) return fail(fd);
      dc.ref = reinterpret_cast<const char*>(eb->data);
      dc.ref_start = sh->ref_seq_start;
      dc.ref_end = int64_t(sh->ref_seq_start) + eb->uncomp_size - 1;
    } else if (!fd->no_ref) {
      int64_t first = sh->ref_seq_start;
      if (first < 1) {
        fputs("Slice starts before base 1.\n", stderr);
        first = 1;
      }
      const int64_t last = int64_t(sh->ref_seq_start) + sh->ref_seq_span - 1;
      if (last >= first && fd->refs && fd->refs->cache) {
        try {
          fetched = cram_fd_get_ref_span(fd, nullptr, sh->ref_seq_id, int32_t(first), int32_t(last));
        } catch (const std::exception& e) {
          fputs(e.what(), stderr);
          return fail(fd);
        }
      }
      if (!fetched && last >= first) {
        fprintf(stderr, "Unable to fetch reference #%d %d..%d\n", sh->ref_seq_id, sh->ref_seq_start,
                int32_t(last));
        return fail(fd);
      }
      if (fetched) {
        dc.ref = fetched;
        dc.ref_start = first;
        dc.ref_end = std::min<int64_t>(last, cram_fd_ref_length(fd, sh->ref_seq_id));
      }
    }
    // The slice's checksum of the reference it was written against.
    static const unsigned char kZero[16] = {};
    if (major >= 2 && !fd->ignore_md5 && memcmp(sh->md5, kZero, 16) != 0 && (dc.ref || fetched)) {
      unsigned char digest[16];
      if (sh->ref_base_id >= 0) {
        cram_md5(dc.ref, size_t(dc.ref_end - dc.ref_start + 1), digest);
      } else {
        int64_t len = sh->ref_seq_span;
        if (len > dc.ref_end - dc.ref_start + 1) {
          fputs("Slice ends beyond reference end.\n", stderr);
          len = dc.ref_end - dc.ref_start + 1;
        }
        cram_md5(dc.ref, size_t(std::max<int64_t>(len, 0)), digest);
      }
      if (memcmp(digest, sh->md5, 16) != 0) {
        char a[33], b[33];
        cram_md5_hex(sh->md5, a);
        cram_md5_hex(digest, b);
        fprintf(stderr, "ERROR: md5sum reference mismatch for ref %d pos %d..%d\n", sh->ref_seq_id,
                int32_t(dc.ref_start), int32_t(dc.ref_end));
        fprintf(stderr, "CRAM: %s\n", a);
        fprintf(stderr, "Ref : %s\n", b);
        if (fetched) cram_fd_release_ref_span(fd, nullptr, fetched);
        // Not a damaged file: the reference given is not the one the file
        // was written against. Say so where the reading fails.
        const char* contig = fd->refs && sh->ref_seq_id >= 0 && sh->ref_seq_id < fd->refs->count
                                 ? fd->refs->refs[sh->ref_seq_id]->name
                                 : nullptr;
        fd->err_text = std::string("reference mismatch: the CRAM was written against another reference (M5 of contig ") +
                       (contig ? contig : std::to_string(sh->ref_seq_id).c_str()) + ")";
        return fail(fd);
      }
    }
  }

  int rc = 0;
  int32_t last_apos = sh->ref_seq_start;
  int64_t total_bases = 0;
  for (int32_t i = 0; i < sh->num_records && rc == 0; ++i) {
    cram_rec& r = d->recs.emplace_back();
    auto need_int = [&](int ds, int32_t* v) {
      int e = dc.get_int(ds, v);
      if (e) rc = -1;
      return e == 0;
    };
    int32_t bf = 4;
    if (!need_int(DS_BF, &bf)) break;
    if (bf < 0 || bf > 4095) {
      rc = -1;
      break;
    }
    r.flags = int32_t(fd->cram_to_bam_flags[bf]);
    int32_t cf = 0;
    if (!need_int(DS_CF, &cf)) break;
    r.cram_flags = major == 1 ? (cf & 0xff) : cf;
    if (major == 1) {
      r.ref_id = ch->ref_seq_id;
    } else if (sh->ref_seq_id == -2) {
      if (!need_int(DS_RI, &r.ref_id)) break;
    } else {
      r.ref_id = sh->ref_seq_id;
    }
    if (!need_int(DS_RL, &r.len)) break;
    if (r.len < 0 || (total_bases += r.len) > kMaxSliceBases) {
      rc = -1;
      break;
    }
    int32_t ap = 0;
    if (!need_int(DS_AP, &ap)) break;
    if (ch->AP_delta) last_apos += ap;
    else last_apos = ap;
    r.apos = last_apos;
    int32_t rg = -1;
    if (ch->codecs[DS_RG] && !need_int(DS_RG, &rg)) break;
    r.rg = rg == unknown_rg ? -1 : rg;

    auto read_name = [&]() {
      cram_coder* cc = ch->codecs[DS_RN];
      if (!cc) return false;
      r.name = int32_t(d->name_blk->byte);
      int len = 0;
      if (cc->decode(s, cc, core, reinterpret_cast<char*>(d->name_blk), &len) != 0) return false;
      r.name_len = int32_t(d->name_blk->byte) - r.name;
      return true;
    };
    if (ch->read_names_included && !read_name()) {
      rc = -1;
      break;
    }
    if (r.cram_flags & 2) {
      int32_t mf = 0;
      if (!need_int(DS_MF, &mf)) break;
      r.mate_flags = major == 1 ? (mf & 0xff) : mf;
      if (!ch->read_names_included && !read_name()) {
        rc = -1;
        break;
      }
      if (!need_int(DS_NS, &r.mate_ref_id) || !need_int(DS_NP, &r.mate_pos) || !need_int(DS_TS, &r.tlen)) break;
      r.tlen_set = true;
    } else if (r.cram_flags & 4) {
      int32_t nf = 0;
      if (!need_int(DS_NF, &nf)) break;
      r.mate_line = nf >= 0 && int64_t(i) + 1 + nf <= INT32_MAX ? i + 1 + nf : -1;
    }

    // Tags.
    bool has_md = false, has_nm = false;
    r.aux = int32_t(d->aux->byte);
    if (major == 1) {
      int32_t tc = 0;
      char tcb = 0;
      if (dc.get_bytes(DS_TC, &tcb, 1) != 0) {
        rc = -1;
        break;
      }
      tc = uint8_t(tcb);
      r.ntags = tc;
      for (int32_t k = 0; k < tc && rc == 0; ++k) {
        int32_t key = 0;
        if (!need_int(DS_TN, &key)) break;
        const cram_map* m = cram_find_tag(ch, key);
        if (!m || !m->coder) {
          rc = -1;
          break;
        }
        unsigned char kb[3] = {uint8_t(key >> 16), uint8_t(key >> 8), uint8_t(key)};
        const int64_t before = d->aux->byte;
        int cnt = aux_fixed_size(char(kb[2]));
        if (block_append(d->aux, kb, 3) || m->coder->decode(s, m->coder, core, reinterpret_cast<char*>(d->aux), &cnt)) {
          rc = -1;
          break;
        }
        r.aux_size += int32_t(d->aux->byte - before);
      }
    } else {
      int32_t tl = 0;
      if (!need_int(DS_TL, &tl)) break;
      if (tl < 0 || tl >= ch->nTL) {
        rc = -1;
        break;
      }
      const unsigned char* line = ch->TL[tl];
      const size_t keys = strlen(reinterpret_cast<const char*>(line)) / 3;
      r.ntags = int32_t(keys);
      for (size_t k = 0; k < keys; ++k) {
        const unsigned char* kb = line + 3 * k;
        const int32_t key = kb[0] << 16 | kb[1] << 8 | kb[2];
        const cram_map* m = cram_find_tag(ch, key);
        if (!m || !m->coder) {
          rc = -1;
          break;
        }
        if (kb[0] == 'M' && kb[1] == 'D') has_md = true;
        if (kb[0] == 'N' && kb[1] == 'M') has_nm = true;
        const int64_t before = d->aux->byte;
        int cnt = aux_fixed_size(char(kb[2]));
        if (block_append(d->aux, kb, 3) || m->coder->decode(s, m->coder, core, reinterpret_cast<char*>(d->aux), &cnt)) {
          rc = -1;
          break;
        }
        if (kb[0] == 'c' && kb[1] == 'F') {
          // Some writers keep their own record flags as a cF tag: no
          // alignment data, and readers drop it.
          d->aux->byte = before;
          d->aux->uncomp_size = int32_t(before);
          r.ntags--;
          continue;
        }
        r.aux_size += int32_t(d->aux->byte - before);
      }
      if (rc) break;
    }

    // Sequence and quality areas.
    r.seq = int32_t(d->seqs.size());
    r.qual = int32_t(d->quals.size());
    d->seqs.append(size_t(r.len), dc.ref || !fd->no_ref ? 'N' : '=');
    d->quals.append(size_t(r.len), char(30));
    if (r.flags & 4) {
      r.ncigar = 0;
      r.cigar = int32_t(d->cigar.size());
      r.mqual = 0;
      r.aend = r.apos;
      if (!(r.cram_flags & 8) && r.len > 0 && dc.get_bytes(DS_BA, d->seqs.data() + r.seq, r.len) != 0) {
        rc = -1;
        break;
      }
      if (r.cram_flags & 1) {
        if (r.len > 0 && dc.get_bytes(DS_QS, d->quals.data() + r.qual, r.len) != 0) {
          rc = -1;
          break;
        }
      } else {
        r.no_qual = true;
      }
    } else if (decode_features(dc, r, i, has_md, has_nm) != 0) {
      rc = -1;
      break;
    }
  }
  if (rc == 0 && int32_t(d->recs.size()) != sh->num_records) rc = -1;
  if (rc == 0) resolve_mates(d->recs);
  if (fetched) cram_fd_release_ref_span(fd, nullptr, fetched);
  if (rc != 0) return fail(fd);
  fd->stats[kCramStatSlices]++;
  fd->stats[kCramStatReads] += sh->num_records;
  return 0;
}
