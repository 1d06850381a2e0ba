/*
 * Walks a CRAM stream container by container and slice by slice, handing out decoded records one
 * at a time and converting them to BAM layout. The position is kept in fd->container and in that
 * container's slice, curr_slice and curr_rec, so changing these moves the next read. A range is
 * tested on the container header, then the slice header, then the record, which relies on input
 * sorted by reference and position. A record refers to its slice's buffers, so it must be
 * converted before the next one is fetched.
 */
#include "readdata/cram/cram_iter.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "readdata/bam/bam_record.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_open.h"
#include "readdata/cram/cram_sam_header.h"

namespace {

// Skips the blocks of a container whose header was just read.
bool skip_container(cram_fd* fd, cram_container* c) {
  // The distance is measured from where the stream stands: offset 1000, header 30 and length 500
  // with the stream at 1030 give a seek of 500.
  return cram_seek(fd, c->offset + c->header_bytes + c->length - ftello(fd->fp), SEEK_CUR) == 0;
}

bool range_set(const cram_fd* fd) { return fd->range_ref_id != -2; }

// Containers read in order number their records on from one another: a gap
// is a container lost from the file (its index, rebuilt, cannot tell). A
// counter back at 0 starts the next of concatenated files, which keep their
// own numbering.
bool counter_continues(cram_fd* fd, const cram_container* c) {
  if (c->num_records == 0) return true;
  // A negative value means no expectation yet. With 20000 expected, a container starting at 20000
  // with 10000 records passes and makes 30000 the next expectation.
  const int64_t expected = fd->next_record;
  fd->next_record = c->record_counter + c->num_records;
  if (expected < 0 || c->record_counter == expected || c->record_counter == 0) return true;
  fd->err |= kCramErrFormat;
  fd->err_text = "the container at offset " + std::to_string(c->offset) + " starts at record " +
                 std::to_string(c->record_counter) + " where the containers before it end at record " +
                 std::to_string(expected) + ": containers are missing or out of place";
  return false;
}

// Reads containers until one holds records of the range; null at the end.
cram_container* next_container(cram_fd* fd) {
  for (;;) {
    cram_container* c = cram_read_container(fd);
    if (!c) {
      // The end of the stream is clean only after the end-of-file container.
      if (fd->eof == 2) fd->err |= kCramErrIO;
      return nullptr;
    }
    if (!counter_continues(fd, c)) {
      cram_free_container(c);
      return nullptr;
    }
    if (c->num_records == 0 || c->num_landmarks == 0) {
      const bool ok = skip_container(fd, c);
      cram_free_container(c);
      if (!ok) {
        fd->err |= kCramErrIO;
        return nullptr;
      }
      continue;
    }
    // Only a container of one reference can be judged by its header; a negative id goes on to the
    // later tests.
    if (range_set(fd) && c->ref_seq_id >= 0) {
      // One past the last covered position: start 100 and span 50 give 150, so a range starting at
      // 150 skips the container.
      const int64_t cend = int64_t(c->ref_seq_start) + c->ref_seq_span;
      if (c->ref_seq_id > fd->range_ref_id || (c->ref_seq_id == fd->range_ref_id && c->ref_seq_start > fd->range_end)) {
        cram_free_container(c);
        fd->stop = 1;
        fd->eof = 1;
        return nullptr;
      }
      if (c->ref_seq_id < fd->range_ref_id || cend <= fd->range_start) {
        const bool ok = skip_container(fd, c);
        cram_free_container(c);
        if (!ok) {
          fd->err |= kCramErrIO;
          return nullptr;
        }
        continue;
      }
    }
    if (cram_read_comp_header(fd, c) != 0) {
      cram_free_container(c);
      fd->err |= kCramErrIO;
      return nullptr;
    }
    return c;
  }
}

// Maps a base letter of either case to its BAM 4-bit code, which is its index in the string below:
// A is 1, C 2, G 4, T 8. Other bytes become 15, the code of N.
const uint8_t* nt16_table() {
  static uint8_t t[256];
  static bool done = [] {
    memset(t, 15, sizeof t);
    const char* letters = "=ACMGRSVTWYHKDBN";
    for (int i = 0; i < 16; ++i) {
      t[uint8_t(letters[i])] = uint8_t(i);
      t[uint8_t(letters[i] | 0x20)] = uint8_t(i);
    }
    return true;
  }();
  (void)done;
  return t;
}

}  // namespace

// Each pass serves a record of the slice in hand, or releases what is used up and loads the next
// slice; skipped records and slices go round again.
cram_rec* cram_next_rec(cram_fd* fd) {
  for (;;) {
    cram_container* c = fd->container;
    cram_slice* s = c ? c->slice : nullptr;
    if (s && c->curr_rec < c->slice_records) {
      const int32_t i = c->curr_rec++;
      cram_rec* r = &s->dec->recs[size_t(i)];
      if (!range_set(fd)) return r;
      if (r->ref_id >= 0 && r->ref_id < fd->range_ref_id) {
        fd->stats[kCramStatSkipped]++;
        continue;
      }
      // Placed unmapped reads are ordered by position like mapped ones; only
      // reads without a reference end a range.
      if (r->ref_id < 0 || r->ref_id > fd->range_ref_id || r->apos > fd->range_end) {
        fd->eof = 1;
        fd->stop = 1;
        // The record at i was not handed out either, so stopping at 40 of 100 drops 60.
        fd->stats[kCramStatDropped] += c->slice_records - i;
        cram_free_slice(s);
        c->slice = nullptr;
        return nullptr;
      }
      // aend is inclusive, unlike the ends computed from spans, so a record ending exactly on
      // range_start is kept.
      if (std::max(r->aend, r->apos) < fd->range_start) {
        fd->stats[kCramStatSkipped]++;
        continue;
      }
      return r;
    }
    if (s) {
      cram_free_slice(s);
      c->slice = nullptr;
    }
    if (c && c->curr_slice >= c->max_slice) {
      cram_free_container(c);
      fd->container = c = nullptr;
    }
    if (fd->stop) return nullptr;
    if (!c) {
      c = next_container(fd);
      if (!c) return nullptr;
      fd->container = c;
    }
    // The next slice, where its landmark says it starts.
    const int32_t k = c->curr_slice;
    // Landmarks count from the end of the container header: offset 1000, header 30 and landmark
    // 200 give 1230.
    const int64_t at = c->offset + c->header_bytes + c->landmark[k];
    const int64_t now = ftello(fd->fp);
    // A stream that cannot tell its position gives -1 and is read straight on.
    if (now >= 0 && now != at && cram_seek(fd, at - now, SEEK_CUR) != 0) {
      fd->err |= kCramErrIO;
      return nullptr;
    }
    s = cram_read_slice(fd, c->length - c->landmark[k]);
    if (!s) {
      fd->err |= kCramErrIO;
      return nullptr;
    }
    // Advanced before the range tests, so that a slice dropped below is not loaded again.
    c->curr_slice++;
    c->slice = s;
    c->curr_rec = 0;
    c->slice_records = s->hdr->num_records;
    if (range_set(fd) && s->hdr->ref_seq_id != -2) {
      const int32_t sid = s->hdr->ref_seq_id;
      const int64_t send = int64_t(s->hdr->ref_seq_start) + s->hdr->ref_seq_span;
      if (sid != fd->range_ref_id && sid >= 0 && sid < fd->range_ref_id) {
        fd->stats[kCramStatDropped] += c->slice_records;
        cram_free_slice(s);
        c->slice = nullptr;
        continue;
      }
      // A slice with a negative id, holding unplaced reads, also ends the range here.
      if (sid != fd->range_ref_id || s->hdr->ref_seq_start > fd->range_end) {
        fd->eof = 1;
        fd->stop = 1;
        fd->stats[kCramStatDropped] += c->slice_records;
        cram_free_slice(s);
        c->slice = nullptr;
        return nullptr;
      }
      if (send <= fd->range_start) {
        fd->stats[kCramStatDropped] += c->slice_records;
        cram_free_slice(s);
        c->slice = nullptr;
        continue;
      }
    }
    if (cram_slice_decode(fd, c, s, fd->header) != 0) {
      fputs("Failure to decode slice\n", stderr);
      fd->err |= kCramErrIO;
      cram_free_slice(s);
      c->slice = nullptr;
      return nullptr;
    }
  }
}

// Sizes the record first, then writes its parts in BAM order through one moving pointer. The size
// must cover all that is copied, since the copies do not check for room. After a failure *dst may
// hold a partly filled record.
int cram_rec_to_bam(cram_fd* fd, cram_slice* s, cram_rec* r, int32_t index, BamRecord** dst) {
  cram_slice_decoding* d = s->dec;
  CramSamHeader* h = fd->header;
  std::string gen;
  const char* name;
  size_t name_len;
  if (r->name_len > 0) {
    name = reinterpret_cast<const char*>(d->name_blk->data) + r->name;
    name_len = size_t(r->name_len);
  } else {
    // Mates without a stored name must share one, so the later takes the earlier's number: index 7
    // with mate_line 3 and record counter 1000 yields prefix:1004.
    const int64_t n = r->mate_line >= 0 && r->mate_line < index ? r->mate_line : index;
    gen = std::string(fd->prefix) + ":" + std::to_string(s->hdr->record_counter + n + 1);
    name = gen.c_str();
    name_len = gen.size();
  }
  // The BAM name field holds at most 254 characters, its CIGAR count 65535
  // operations.
  if (name_len > 254 || r->ncigar > 65535) {
    fd->err |= kCramErrIO;
    return -1;
  }
  const char* rg_name = nullptr;
  size_t rg_len = 0;
  if (r->rg >= 0) {
    if (r->rg >= h->rg_count || !h->read_groups[r->rg].name) {
      fd->err |= kCramErrIO;
      return -1;
    }
    rg_name = h->read_groups[r->rg].name;
    rg_len = strlen(rg_name) + 4;
  }
  const bool no_seq = r->cram_flags & 0x8;
  const int32_t seq_len = no_seq ? 0 : r->len;
  // A 4-letter name, 2 operations and 5 bases without tags need 5 + 8 + 3 + 5 = 21 bytes.
  const size_t size = name_len + 1 + 4 * size_t(r->ncigar) + size_t(seq_len + 1) / 2 + size_t(seq_len) +
                      size_t(r->aux_size) + rg_len;
  if (!*dst) {
    *dst = static_cast<BamRecord*>(calloc(1, sizeof(BamRecord)));
    if (!*dst) {
      fd->err |= kCramErrMemory;
      return -1;
    }
  }
  BamRecord* b = *dst;
  if (!b->reserve(size)) {
    fd->err |= kCramErrMemory;
    return -1;
  }
  b->tid = r->ref_id;
  b->pos = r->apos - 1;
  // The bin takes a zero-based half-open interval: apos 101 and aend 150 become 100 to 150.
  // Without a CIGAR the read counts as one base.
  b->bin = uint16_t(bamRegionToBin(int64_t(r->apos) - 1, r->ncigar ? r->aend : r->apos));
  b->mapq = uint8_t(r->mqual);
  b->qnameLen = uint8_t(name_len + 1);
  b->flag = uint16_t(r->flags);
  b->cigarCount = uint16_t(r->ncigar);
  b->seqLen = seq_len;
  b->mtid = r->mate_ref_id;
  b->mpos = r->mate_pos - 1;
  b->isize = r->tlen;
  uint8_t* p = b->data;
  memcpy(p, name, name_len);
  p[name_len] = 0;
  p += name_len + 1;
  if (r->ncigar) memcpy(p, d->cigar.data() + r->cigar, 4 * size_t(r->ncigar));
  p += 4 * size_t(r->ncigar);
  const uint8_t* nt = nt16_table();
  const char* seq = d->seqs.data() + r->seq;
  // Two bases share a byte, the first in the high half: AC gives 0x12. An odd last base leaves the
  // low half zero.
  for (int32_t i = 0; i + 1 < seq_len; i += 2) *p++ = uint8_t(nt[uint8_t(seq[i])] << 4 | nt[uint8_t(seq[i + 1])]);
  if (seq_len & 1) *p++ = uint8_t(nt[uint8_t(seq[seq_len - 1])] << 4);
  if (r->no_qual) memset(p, 0xff, size_t(seq_len));
  else if (seq_len) memcpy(p, d->quals.data() + r->qual, size_t(seq_len));
  p += seq_len;
  if (r->aux_size) memcpy(p, d->aux->data + r->aux, size_t(r->aux_size));
  p += r->aux_size;
  if (rg_name) {
    memcpy(p, "RGZ", 3);
    // The length takes in the name's terminator, which a Z tag needs.
    memcpy(p + 3, rg_name, rg_len - 3);
    p += rg_len;
  }
  b->dataLen = int32_t(p - b->data);
  b->auxLen = r->aux_size + int32_t(rg_len);
  // Tag values come from the file as its codecs give them: a record whose
  // layout does not hold together is refused here, as every reader does.
  if (const char* why = b->validate()) {
    fprintf(stderr, "Malformed CRAM record %s: %s\n", b->qname(), why);
    fd->err |= kCramErrIO;
    return -1;
  }
  return b->auxLen;
}

int cramlib_get_record(cram_fd* fd, BamRecord** dst) {
  cram_rec* r = cram_next_rec(fd);
  if (!r) return -1;
  cram_container* c = fd->container;
  return cram_rec_to_bam(fd, c->slice, r, int32_t(r - c->slice->dec->recs.data()), dst);
}
