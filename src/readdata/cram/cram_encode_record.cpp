// Record encoding: one alignment record becomes a CRAM record of its slice.
// Core values are kept in the record and counted per data series (codecs
// are chosen from the counts once the whole container is encoded); names,
// qualities, inserted and clipped bases and tag values go to the slice's
// external blocks at once.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "readdata/bam/bam_record.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_encode.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/cram_sam_header.h"
#include "readdata/cram/cram_stats.h"

cram_stats* cram_enc_stats(cram_enc_container* e, int ds) {
  if (!e->stats[ds]) e->stats[ds] = cram_stats_new();
  return e->stats[ds];
}

namespace {

struct RecordEncoder {
  cram_fd* fd;
  cram_enc_container* e;
  cram_enc_slice* s;
  cram_enc_rec* r;
  const BamRecord* b;

  bool count(int ds, int32_t v) {
    cram_stats* st = cram_enc_stats(e, ds);
    if (!st) return false;
    cram_stats_count(st, v);
    return true;
  }
  cram_block* block(int id) { return cram_enc_block(e, s, id); }
  bool feature(int32_t pos, int32_t code, int32_t v1, int32_t v2) {
    if (r->nfeature == 0) {
      r->feature = int32_t(s->feats.size());
      if (!count(DS_FP, pos)) return false;
    } else {
      if (!count(DS_FP, pos - s->feats.back().pos)) return false;
    }
    if (!count(DS_FC, code)) return false;
    s->feats.push_back({pos, code, v1, v2});
    r->nfeature++;
    return true;
  }
  bool quality_feature(int32_t q, int qual) {
    const uint8_t v = uint8_t(qual);
    return block_append(block(kCramIdQual), &v, 1) == 0 && feature(q + 1, 'Q', qual, 0);
  }
  bool base_feature(int32_t q, int base, int qual) {
    const uint8_t v = uint8_t(qual);
    return count(DS_BA, base) && block_append(block(kCramIdQual), &v, 1) == 0 &&
           feature(q + 1, 'B', base, qual);
  }
};

// Per-tag block of a string-valued tag (types Z and H).
int string_tag_block(uint8_t a, uint8_t b) {
  auto is = [&](const char* t) { return a == uint8_t(t[0]) && b == uint8_t(t[1]); };
  if (is("OQ")) return 2;
  if (is("BQ")) return 3;
  if (is("BD")) return 4;
  if (is("BI")) return 5;
  if (is("Q2") || is("U2") || is("QT") || is("CQ")) return 7;
  if (is("R2") || is("E2") || is("CS") || is("BC") || is("RT")) return 8;
  return 9;
}

int b_elem_size(uint8_t sub) {
  switch (sub) {
    case 'c': case 'C': return 1;
    case 's': case 'S': return 2;
    case 'i': case 'I': case 'f': return 4;
    default: return 0;
  }
}

// Appends the decimal digits of v (not negative).
void append_decimal(std::string* out, int64_t v) {
  char buf[24];
  char* p = buf + sizeof buf;
  do {
    *--p = char('0' + v % 10);
    v /= 10;
  } while (v);
  out->append(p, size_t(buf + sizeof buf - p));
}

// Reference bytes matching the read's letters from the start of both, up to
// n: whole words at a time, since mismatches are rare.
int64_t matching_prefix(const char* a, const char* b, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    memcpy(&x, a + i, 8);
    memcpy(&y, b + i, 8);
    if (x != y) return i + (__builtin_ctzll(x ^ y) >> 3);
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// The MD and NM values a reader will generate for this record, when it
// generates them at all (a mapped record with a reference and, in version
// 3.0, stored bases). Mirrors the decoder: bases outside the reference
// count neither as matches nor as mismatches, deleted bases outside it
// read N. `letters`: the record's bases as letters.
bool predict_md_nm(const cram_fd* fd, const cram_enc_container* e, const BamRecord* b, const char* letters,
                   std::string* md, int32_t* nm) {
  if (fd->no_ref || !e->ref || e->ref_id != b->tid || (b->flag & BAM_FUNMAP) || b->cigarCount == 0) return false;
  const bool has_seq = b->seqLen > 0;
  if (!has_seq && fd->version >= kCramVersion30) return false;
  auto ref_base = [&](int64_t p) -> int { return p >= e->ref_start && p <= e->ref_end ? e->ref[p - e->ref_start] : -1; };
  int64_t r = b->pos;  // 0-based, before the next operation
  int32_t q = 0;
  int64_t run = 0;
  int32_t n = 0;
  md->clear();
  for (int k = 0; k < b->cigarCount; ++k) {
    const uint32_t w = b->cigarAt(k), op = cigarOp(w), len = cigarLen(w);
    switch (op) {
      case BAM_CMATCH: case BAM_CEQUAL: case BAM_CDIFF: {
        // Only the bases over the reference's held span [ref_start, ref_end]
        // count.
        const int64_t lo = std::max<int64_t>(0, int64_t(e->ref_start) - (r + 1));
        const int64_t hi = std::min<int64_t>(int64_t(len), int64_t(e->ref_end) - r);
        if (lo < hi) {
          if (!has_seq) {
            // The reference's own bases: each one that is a base matches.
            const char* rp = e->ref + (r + 1 + lo - e->ref_start);
            for (int64_t i = 0; i < hi - lo; ++i) run += rp[i] >= 0;
          } else {
            const char* rp = e->ref + (r + 1 + lo - e->ref_start);
            const char* sp = letters + q + lo;
            for (int64_t i = 0, m = hi - lo; i < m;) {
              const int64_t same = matching_prefix(sp + i, rp + i, m - i);
              run += same;
              i += same;
              if (i >= m) break;
              const int rb = rp[i];
              // A byte the reference read as negative is no reference base.
              if (rb >= 0) {
                append_decimal(md, run);
                *md += char(rb);
                run = 0;
                n++;
              }
              ++i;
            }
          }
        }
        q += int32_t(len);
        r += len;
        break;
      }
      case BAM_CINS: q += int32_t(len); n += int32_t(len); break;
      case BAM_CSOFT_CLIP: q += int32_t(len); break;
      case BAM_CDEL:
        append_decimal(md, run);
        *md += '^';
        for (uint32_t i = 0; i < len; ++i) {
          const int rb = ref_base(r + 1 + i);
          *md += rb < 0 ? 'N' : char(rb);
        }
        run = 0;
        n += int32_t(len);
        r += len;
        break;
      case BAM_CREF_SKIP: r += len; break;
      default: break;
    }
  }
  append_decimal(md, run);
  *nm = n;
  return true;
}

// Tag values to the slice's blocks, the tag line to the container's
// dictionary. The record's RG value, when it names a read group of the
// header, becomes its read-group id instead of a stored tag.
bool encode_aux(RecordEncoder& en, const char* letters, int32_t* rg) {
  cram_fd* fd = en.fd;
  cram_enc_container* e = en.e;
  const BamRecord* b = en.b;
  // Scratch texts of the container, reused from record to record.
  std::string& md = e->scratch_md;
  int32_t nm = 0;
  const bool regenerated = predict_md_nm(fd, e, b, letters, &md, &nm);
  const uint8_t* p = b->aux();
  const uint8_t* end = b->data + b->dataLen;
  std::string& line = e->scratch_line;
  line.clear();
  cram_block* aux = en.block(kCramIdAux);
  if (!aux) return false;
  static const uint8_t kTab = '\t';
  while (p + 3 <= end && *p) {
    const uint8_t t0 = p[0], t1 = p[1], type = p[2];
    const int64_t size = bamAuxValueSize(p + 2, end);
    if (size < 0) {
      if (type == 'B' && p + 3 < end && b_elem_size(p[3]) == 0)
        fprintf(stderr, "Unknown sub-type '%c' for aux type 'B'\n", p[3]);
      else
        fprintf(stderr, "Unknown aux type '%c'\n", type);
      return false;
    }
    const uint8_t* v = p + 3;
    p += 3 + size;
    if (t0 == 'R' && t1 == 'G' && type == 'Z') {
      const CramHeaderReadGroup* g = cram_header_find_read_group(fd->header, reinterpret_cast<const char*>(v));
      // Readers drop a trailing read group "UNKNOWN" (the stand-in of files
      // without read groups): such a value stays a stored tag.
      if (g && g->index == fd->header->rg_count - 1 && strcmp(reinterpret_cast<const char*>(v), "UNKNOWN") == 0) g = nullptr;
      if (g) {
        *rg = g->index;
        continue;
      }
    }
    if (t0 == 'M' && t1 == 'D' && type == 'Z' && regenerated && md == reinterpret_cast<const char*>(v)) continue;
    if (t0 == 'N' && t1 == 'M') {
      switch (type) {
        case 'c': case 'C': case 's': case 'S': case 'i': case 'I':
          if (regenerated && tagToInt(v - 1) == nm) continue;
          break;
        case 'A': case 'f': break;  // read back as NM:i, so kept as they are
        default:
          fputs("Unhandled type code for NM tag\n", stderr);
          return false;
      }
    }
    switch (type) {
      case 'A': case 'c': case 'C': case 's': case 'S': case 'i': case 'I': case 'f':
        if (block_append(aux, v, size_t(size)) != 0) return false;
        break;
      case 'Z': case 'H': {
        cram_block* tb = en.block(string_tag_block(t0, t1));
        if (!tb || block_append(tb, v, size_t(size)) != 0 || block_append(tb, &kTab, 1) != 0) return false;
        break;
      }
      case 'B': {
        const int es = b_elem_size(v[0]);
        if (es == 0) {
          fprintf(stderr, "Unknown sub-type '%c' for aux type 'B'\n", v[0]);
          return false;
        }
        cram_block* tb = (t0 == 'F' && t1 == 'Z') || (t0 == 'Z' && t1 == 'M') ? en.block(6) : aux;
        if (!tb || block_append_itf8(tb, int32_t(size)) < 0 || block_append(tb, v, size_t(size)) != 0) return false;
        break;
      }
      case 'd':
        // No tag encoding exists for it: a container holding it could not be read.
        fprintf(stderr, "Unsupported SAM aux type '%c'\n", type);
        return false;
      default:
        fprintf(stderr, "Unknown aux type '%c'\n", type);
        return false;
    }
    line.push_back(char(t0));
    line.push_back(char(t1));
    line.push_back(char(type));
  }
  auto it = e->tag_lines.find(line);
  int32_t tl;
  if (it != e->tag_lines.end()) {
    tl = it->second;
  } else {
    // A line's keys are the container's keys the first time it is seen:
    // records repeating a line add none.
    for (size_t k = 0; k + 2 < line.size(); k += 3)
      e->tag_keys.insert(uint8_t(line[k]) << 16 | uint8_t(line[k + 1]) << 8 | uint8_t(line[k + 2]));
    tl = e->ntl++;
    e->tag_lines.emplace(line, tl);
    e->td += line;
    e->td.push_back('\0');
  }
  en.r->tl = tl;
  return en.count(DS_TL, tl);
}

// The template length a reader gives two attached records (a first, b
// later in the slice), as its mate resolution computes it.
void attached_tlens(const cram_enc_rec& a, const cram_enc_rec& b, int32_t* ta, int32_t* tb) {
  int32_t t = 0;
  if (!(a.flags & 4) && !(b.flags & 4) && a.ref_id == b.ref_id) {
    const int64_t left = std::min(a.apos, b.apos);
    const int64_t right = std::max(a.cigar_end, b.cigar_end);
    t = int32_t(right - left + 1);
  }
  const bool a_left = a.apos < b.apos || (a.apos == b.apos && ((a.flags & 0x40) || !(b.flags & 0x40)));
  *ta = a_left ? t : -t;
  *tb = a_left ? -t : t;
}

// Whether a reader rebuilds every mate field of both records exactly when
// `m` (earlier) and `r` are attached instead of stored.
bool attach_ok(const cram_enc_rec& m, const cram_enc_rec& r) {
  if ((m.flags | r.flags) & BAM_FSUPPLEMENTARY) return false;
  if (!(m.cram_flags & 2) || (m.cram_flags & 4)) return false;  // m already takes part in a pair
  if (r.mate_pos != m.apos || m.mate_pos != r.apos) return false;
  if (r.mate_ref_id != m.ref_id || m.mate_ref_id != r.ref_id) return false;
  if (bool(m.flags & BAM_FUNMAP) != bool(r.flags & BAM_FMUNMAP) ||
      bool(m.flags & BAM_FREVERSE) != bool(r.flags & BAM_FMREVERSE) ||
      bool(r.flags & BAM_FUNMAP) != bool(m.flags & BAM_FMUNMAP) ||
      bool(r.flags & BAM_FREVERSE) != bool(m.flags & BAM_FMREVERSE))
    return false;
  int32_t tm = 0, tr = 0;
  attached_tlens(m, r, &tm, &tr);
  if (m.flags & 4 || r.flags & 4) tm = tr = 0;
  return tm == m.tlen && tr == r.tlen;
}

bool detach(RecordEncoder& en, cram_enc_rec& r) {
  r.mate_flags = (r.flags & BAM_FMUNMAP ? 2 : 0) | (r.flags & BAM_FMREVERSE ? 1 : 0);
  r.cram_flags |= 2;
  return en.count(DS_MF, r.mate_flags) && en.count(DS_NP, r.mate_pos) && en.count(DS_TS, r.tlen) &&
         en.count(DS_CF, r.cram_flags) && en.count(DS_NS, r.mate_ref_id);
}

bool mate(RecordEncoder& en, cram_enc_rec& r, int32_t index) {
  cram_enc_slice* s = en.s;
  if (!(r.flags & BAM_FPAIRED)) return detach(en, r);
  auto& map = s->mates[r.flags & BAM_FSECONDARY ? 1 : 0];
  // The record copies outlive the slice's description, and the table goes
  // with it: names are not copied.
  auto [it, added] = map.emplace(std::string_view(reinterpret_cast<const char*>(en.b->data), en.b->qnameLen), index);
  if (added) return detach(en, r);
  cram_enc_rec& m = s->recs[size_t(it->second)];
  if (!attach_ok(m, r)) return detach(en, r);
  // m's stored mate values are taken back; this record now names m by
  // position and m points down to it.
  cram_stats_del(cram_enc_stats(en.e, DS_NP), m.mate_pos);
  cram_stats_del(cram_enc_stats(en.e, DS_MF), m.mate_flags);
  cram_stats_del(cram_enc_stats(en.e, DS_TS), m.tlen);
  cram_stats_del(cram_enc_stats(en.e, DS_NS), m.mate_ref_id);
  cram_stats_del(cram_enc_stats(en.e, DS_CF), m.cram_flags);
  m.cram_flags = (m.cram_flags & ~2) | 4;
  m.mate_line = index - it->second - 1;
  r.cram_flags &= ~2;
  r.mate_flags = (m.flags & BAM_FMUNMAP ? 2 : 0) | (m.flags & BAM_FREVERSE ? 1 : 0);
  it->second = index;
  return en.count(DS_CF, m.cram_flags) && en.count(DS_CF, r.cram_flags) && en.count(DS_NF, m.mate_line);
}

}  // namespace

int cram_process_one_read(cram_fd* fd, cram_container* c, cram_enc_slice* s, cram_enc_rec* r, const BamRecord* b,
                          int32_t index) {
  cram_enc_container* e = c->enc;
  RecordEncoder en{fd, e, s, r, b};
  *r = cram_enc_rec();
  const bool v3 = fd->version >= kCramVersion30;
  const bool has_seq = b->seqLen > 0;
  const uint32_t* cigar = b->cigar();
  if (!(b->flag & BAM_FUNMAP) && b->cigarCount == 0) {
    fprintf(stderr, "CRAM: mapped record %.*s has no CIGAR operation\n", int(b->qnameLen), b->qname());
    return -1;
  }
  // The letters first: the MD prediction of the tags reads them.
  r->seq = int32_t(s->seqs.size());
  s->seqs.resize(size_t(r->seq) + size_t(b->seqLen));
  {
    char* out = s->seqs.data() + r->seq;
    const uint8_t* packed = b->seq();
    for (int32_t i = 0; i + 1 < b->seqLen; i += 2) {
      out[i] = kBaseLetters[packed[i >> 1] >> 4];
      out[i + 1] = kBaseLetters[packed[i >> 1] & 0xf];
    }
    if (b->seqLen & 1) out[b->seqLen - 1] = kBaseLetters[packed[b->seqLen >> 1] >> 4];
  }
  int32_t rg = -1;
  if (!encode_aux(en, s->seqs.data() + r->seq, &rg)) return -1;
  r->rg = rg;
  r->ref_id = b->tid;
  r->flags = b->flag;
  r->cram_flags = (fd->no_ref && !v3) ? 0 : 1;
  r->mqual = b->mapq;
  r->mate_ref_id = b->mtid;
  r->mate_pos = b->mpos < 0 ? 0 : b->mpos + 1;
  r->tlen = b->isize;
  if (!en.count(DS_RG, rg) || !en.count(DS_RI, r->ref_id) || !en.count(DS_BF, int32_t(fd->bam_to_cram_flags[b->flag & 0xfff])))
    return -1;

  r->apos = b->pos + 1;
  if (e->sorted) {
    if (r->apos < s->last_apos) {
      e->sorted = false;
    } else {
      if (!en.count(DS_AP, r->apos - s->last_apos)) return -1;
      s->last_apos = r->apos;
    }
  }
  if (r->apos > e->max_apos) e->max_apos = r->apos;

  cram_block* names = en.block(kCramIdName);
  cram_block* quals = en.block(kCramIdQual);
  if (!names || !quals) return -1;
  if (block_append(names, b->data, b->qnameLen) != 0) return -1;

  const uint8_t* qv = b->qual();
  int32_t rl = b->seqLen;
  // The letters stay in the slice only for the values written from them
  // later: the bases of an unmapped record and of 'b' features.
  bool keep_letters = (b->flag & BAM_FUNMAP) != 0;

  if (b->flag & BAM_FUNMAP) {
    r->aend = r->apos;
    r->cigar_end = r->apos;
    r->cram_flags |= 1;
    for (int32_t i = 0; i < rl; ++i)
      if (!en.count(DS_BA, uint8_t(s->seqs[size_t(r->seq + i)]))) return -1;
  } else {
    const char* ref = e->ref && e->ref_id == b->tid ? e->ref : nullptr;
    int64_t q = 0, rp = b->pos;  // rp: 0-based reference position
    for (int k = 0; k < b->cigarCount; ++k) {
      const uint32_t w = cigar[k], op = cigarOp(w);
      const int32_t len = int32_t(cigarLen(w));
      switch (op) {
        case BAM_CMATCH: case BAM_CEQUAL: case BAM_CDIFF: {
          if (!has_seq) break;
          int32_t m = 0;
          if (ref) {
            m = len;
            if (rp + len > e->ref_end) m = int32_t(std::max<int64_t>(0, e->ref_end - rp));
            const char* sp = s->seqs.data() + r->seq + q;
            const char* rf = ref + (rp + 1 - e->ref_start);
            for (int32_t i = 0; i < m; ++i) {
              // Runs of bases equal to the reference's go whole, up to an N.
              int64_t same = matching_prefix(sp + i, rf + i, m - i);
              if (same > 0)
                if (const void* nn = memchr(sp + i, 'N', size_t(same))) same = static_cast<const char*>(nn) - (sp + i);
              i += int32_t(same);
              if (i >= m) break;
              const int rb = uint8_t(rf[i]);
              const int base = uint8_t(sp[i]);
              // An N over an N is stored as it is, not taken from the reference.
              if (base == rb && base != 'N') continue;
              const int32_t at = int32_t(q + i);
              if (fd->base_code2[base] < 4 || (base == 'N' && fd->base_code2[rb] < 4)) {
                const int code = fd->sub_code[rb & 31][base & 31];
                if (!en.count(DS_BS, code) || !en.feature(at + 1, 'X', code, qv[at])) return -1;
              } else if (!en.base_feature(at, base, qv[at])) {
                return -1;
              }
            }
          }
          if (m < len) {
            if (ref || !v3) {
              for (int32_t i = m; i < len; ++i) {
                const int32_t at = int32_t(q + i);
                if (!en.base_feature(at, uint8_t(s->seqs[size_t(r->seq + at)]), qv[at])) return -1;
              }
            } else if (!en.feature(int32_t(q + m + 1), 'b', int32_t(r->seq + q + m), len - m)) {
              return -1;
            } else {
              keep_letters = true;
            }
          }
          break;
        }
        case BAM_CINS: {
          if (len == 1) {
            const int base = has_seq ? uint8_t(s->seqs[size_t(r->seq + q)]) : 'N';
            if (!en.count(DS_BA, base) || !en.feature(int32_t(q + 1), 'i', base, 0)) return -1;
          } else {
            cram_block* ib = en.block(kCramIdIns);
            if (!ib) return -1;
            const int32_t off = int32_t(ib->byte);
            if (has_seq) {
              if (block_append(ib, s->seqs.data() + r->seq + q, size_t(len)) != 0) return -1;
            } else {
              std::string ns(size_t(len), 'N');
              if (block_append(ib, ns.data(), ns.size()) != 0) return -1;
            }
            if (block_append(ib, "", 1) != 0 || !en.feature(int32_t(q + 1), 'I', len, off)) return -1;
          }
          if (fd->no_ref && has_seq)
            for (int32_t i = 0; i < len; ++i)
              if (!en.quality_feature(int32_t(q + i), qv[q + i])) return -1;
          break;
        }
        case BAM_CDEL:
          if (!en.count(DS_DL, len) || !en.feature(int32_t(q + 1), 'D', len, 0)) return -1;
          break;
        case BAM_CREF_SKIP:
          if (!en.count(DS_RS, len) || !en.feature(int32_t(q + 1), 'N', len, 0)) return -1;
          break;
        case BAM_CSOFT_CLIP: {
          cram_block* sb = en.block(kCramIdSoftClip);
          if (!sb) return -1;
          const int32_t off = int32_t(sb->byte);
          if (has_seq) {
            if (block_append(sb, s->seqs.data() + r->seq + q, size_t(len)) != 0) return -1;
          } else {
            std::string ns(size_t(len), 'N');
            if (block_append(sb, ns.data(), ns.size()) != 0) return -1;
          }
          if (block_append(sb, "", 1) != 0 || !en.feature(int32_t(q + 1), 'S', len, off)) return -1;
          if (fd->no_ref && !(r->cram_flags & 1))
            for (int32_t i = 0; i < len; ++i)
              if (!en.quality_feature(int32_t(q + i), has_seq ? qv[q + i] : 255)) return -1;
          break;
        }
        case BAM_CHARD_CLIP:
          if (!en.count(DS_HC, len) || !en.feature(int32_t(q + 1), 'H', len, 0)) return -1;
          break;
        case BAM_CPAD:
          if (!en.count(DS_PD, len) || !en.feature(int32_t(q + 1), 'P', len, 0)) return -1;
          break;
        default: break;
      }
      if (cigarConsumesQuery(op)) q += len;
      if (cigarConsumesRef(op)) rp += len;
    }
    r->cigar_end = int32_t(rp);
    r->aend = ref ? int32_t(std::min<int64_t>(rp, e->ref_end)) : int32_t(rp);
    if (!en.count(DS_FN, r->nfeature) || !en.count(DS_MQ, r->mqual)) return -1;
    if (!has_seq) {
      rl = b->queryLength(cigar);
      if (v3) r->cram_flags |= 8;
    }
  }
  r->len = rl;
  if (!en.count(DS_RL, rl)) return -1;
  e->num_bases += rl;
  if (r->cram_flags & 1) {
    if (has_seq) {
      if (block_append(quals, qv, size_t(rl)) != 0) return -1;
    } else if (rl > 0) {
      std::string ff(size_t(rl), char(0xff));
      if (block_append(quals, ff.data(), ff.size()) != 0) return -1;
    }
  }
  if (!keep_letters) s->seqs.resize(size_t(r->seq));
  if (!mate(en, *r, index)) return -1;
  if (!(b->flag & BAM_FUNMAP)) {
    if (!e->any_mapped || r->apos < e->first_base) e->first_base = r->apos;
    if (!e->any_mapped || r->aend > e->last_base) e->last_base = r->aend;
    e->any_mapped = true;
  }
  return 0;
}
