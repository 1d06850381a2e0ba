// The record adder of a CRAM file being written: records are copied into the
// file's current container, slices and containers end where the settings
// say, short reference runs switch the file to multi-reference containers,
// and a full container is flushed (encoded and written). Also the entry
// layer's write calls.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>

#include "readdata/bam/bam_record.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_encode.h"
#include "readdata/cram/cram_ref.h"

// The records came from calloc and realloc in cram_add_record, so they go back through free, while
// the list node was made with new. A null list frees nothing.
void cram_free_spare_list(cram_spare_records* s) {
  while (s) {
    cram_spare_records* next = s->next;
    for (BamRecord* b : s->recs) {
      free(b->data);
      free(b);
    }
    delete s;
    s = next;
  }
}

// Only when the file goes, with no encoding left: no lock (a file that failed
// to open has no mutex).
void cram_free_spare_records(cram_fd* fd) {
  cram_spare_records* s = fd->spare_records;
  fd->spare_records = nullptr;
  cram_free_spare_list(s);
}

// Swapping moves the record copies, with their grown buffers, out of the container, so freeing the
// container later no longer touches them. The next container picks them up in cram_add_record.
void cram_return_records(cram_fd* fd, cram_enc_container* e) {
  if (e->recs.empty()) return;
  auto* spare = new cram_spare_records();
  spare->recs.swap(e->recs);
  std::lock_guard<std::mutex> lk(*fd->mutex);
  spare->next = fd->spare_records;
  fd->spare_records = spare;
}

cram_spare_records* cram_take_spare_records(cram_fd* fd) {
  std::lock_guard<std::mutex> lk(*fd->mutex);
  cram_spare_records* s = fd->spare_records;
  fd->spare_records = nullptr;
  return s;
}

void cram_give_spare_records(cram_fd* fd, cram_spare_records* list) {
  if (!list) return;
  // The walk to the tail needs no lock because the list still belongs to the caller. Giving A, B
  // to a file that holds C leaves A, B, C.
  cram_spare_records* last = list;
  while (last->next) last = last->next;
  std::lock_guard<std::mutex> lk(*fd->mutex);
  last->next = fd->spare_records;
  fd->spare_records = list;
}

cram_container* cram_new_write_container(cram_fd* fd) {
  auto* c = new (std::nothrow) cram_container();
  if (!c) return nullptr;
  c->enc = new (std::nothrow) cram_enc_container();
  if (!c->enc) {
    delete c;
    return nullptr;
  }
  cram_enc_container* e = c->enc;
  e->rps = fd->reads_per_slice > 0 ? fd->reads_per_slice : 10000;
  e->max_slices = fd->slices_per_container > 0 ? fd->slices_per_container : 1;
  e->max_records = e->rps * e->max_slices;
  // The first slice's blocks start at the sizes the last container's reached.
  if (fd->block_hint.size() == size_t(kCramBlockEntries))
    std::copy(fd->block_hint.begin(), fd->block_hint.end(), e->block_hint);
  // Numbering starts at the records already added to the file: with the counter at 20000, this
  // container starts at 20000. It must therefore be created after the previous container's last
  // record was counted.
  c->record_counter = fd->record_counter;
  return c;
}

// The container is not freed here, on success or failure; the caller does that.
int cram_flush_container(cram_fd* fd, cram_container* c) {
  if (cram_encode_container(fd, c, true) != 0) return -1;
  return cram_write_container(fd, c);
}

// Returns 0, -1 when the record could not be stored or a full container not flushed, or -2 when
// describing the slice failed. CramWriter::write reports -2 as an encoding failure.
int cram_add_record(cram_fd* fd, const BamRecord* b) {
  if (!fd->container && !(fd->container = cram_new_write_container(fd))) {
    fd->err |= kCramErrMemory;
    return -1;
  }
  cram_container* c = fd->container;
  cram_enc_container* e = c->enc;
  const int32_t t = b->tid;
  if (!e->slice_open || e->slice_recs >= e->rps || (e->curr_ref != -2 && e->curr_ref != t)) {
    bool want = fd->multi_ref == 1;
    if (fd->multi_ref == -1) {
      // With 10000 records per slice the limit is 2509: both the slice so far and the last
      // finished run must be no longer than that to switch to multi-reference.
      const int32_t q = e->rps / 4 + 9;
      want = e->slice_recs <= q && fd->last_run != 0 && fd->last_run <= q && !fd->embed_ref;
      if (want && fd->verbose && !e->multi_ref_said) {
        fputs("Multi-ref enabled for this container\n", stderr);
        e->multi_ref_said = true;
      }
    }
    // Saved now because a new slice zeroes slice_recs and a flush replaces e, while the length of
    // the run just ended, n - s, is needed below.
    const int32_t n = e->slice_recs, s = e->run_start;
    // Once multi-reference is on, a change of reference inside a slice that is open and not full
    // skips this block, and the run simply continues in the same slice.
    if (fd->version == kCramVersion10 || e->slice_recs >= e->rps || fd->multi_ref != 1 || !e->slice_open) {
      // -2 means no reference yet; taking t here keeps the test below from flushing a container
      // merely because its first record arrived.
      if (e->curr_ref == -2) e->curr_ref = t;
      if (e->slice_open) {
        e->slice_open = false;
        if (++e->nslices == 1) c->ref_seq_id = e->multi_ref ? -2 : e->curr_ref;
      }
      // A single-reference container cannot take a record of another reference, so it is flushed
      // even with slices to spare.
      if (e->nslices >= e->max_slices || (t != e->curr_ref && !e->multi_ref)) {
        if (fd->verbose) fprintf(stderr, "Flush container %d/%d..%d\n", c->ref_seq_id, c->ref_seq_start, -1);
        const int rc = cram_flush_container(fd, c);
        cram_free_container(c);
        // Cleared before the result is checked, so a failed flush leaves no pointer to the freed
        // container.
        fd->container = nullptr;
        if (rc != 0) return -1;
        if (!(c = fd->container = cram_new_write_container(fd))) {
          fd->err |= kCramErrMemory;
          return -1;
        }
        e = c->enc;
        e->curr_ref = t;
      }
      if (e->nslices == 0) c->ref_seq_start = b->pos + 1;
      e->slice_open = true;
      e->slice_recs = 0;
    }
    if (want) {
      // Set after the possible flush, so the mark lands on the container that receives this
      // record.
      fd->multi_ref = 1;
      e->multi_ref = true;
      e->sorted = false;
    }
    fd->last_run = n - s;
    e->run_start = e->slice_recs;
    e->curr_ref = t;
  }
  if (e->recs.empty() && e->nrec == e->described) {
    // The spare list is shared under the file's mutex; one node supplies a whole set of copies.
    std::lock_guard<std::mutex> lk(*fd->mutex);
    if (cram_spare_records* sp = fd->spare_records) {
      fd->spare_records = sp->next;
      e->recs.swap(sp->recs);
      delete sp;
    }
  }
  BamRecord* slot;
  // Slots are counted from the first undescribed record: with 10000 described and 10003 added,
  // slot 3 is next, reusing an earlier copy if there is one.
  const size_t at = size_t(e->nrec - e->described);
  if (at < e->recs.size()) {
    slot = e->recs[at];
  } else {
    slot = static_cast<BamRecord*>(calloc(1, sizeof(BamRecord)));
    if (!slot) {
      fd->err |= kCramErrMemory;
      return -1;
    }
    e->recs.push_back(slot);
  }
  // Sized to the record, not to the next power of two as a growing record
  // is: the rounding would cost a third more.
  if (b->dataLen > 0 && (!slot->data || slot->dataCap < b->dataLen)) {
    // Rounds up to a multiple of 16: 100 bytes become 112. A failed realloc keeps the old buffer,
    // and the check after the copy decides whether the record fitted.
    const size_t want = (size_t(b->dataLen) + 15) & ~size_t(15);
    if (auto* nd = static_cast<uint8_t*>(realloc(slot->data, want))) {
      slot->data = nd;
      slot->dataCap = int32_t(want);
    }
  }
  slot->copyFrom(b);
  if (b->dataLen > 0 && (!slot->data || slot->dataCap < b->dataLen)) {
    fd->err |= kCramErrMemory;
    return -1;
  }
  // Counted only once the copy is complete, so after a failed copy the same slot is used again.
  e->slice_recs++;
  e->nrec++;
  fd->record_counter++;
  // A slice's worth is described at once: its copies then take the next
  // slice's records, so the container never holds more than one slice of
  // copies.
  if (e->nrec - e->described >= e->rps && cram_describe_records(fd, c) != 0) return -2;
  return 0;
}

int cramlib_put_record(cram_fd* fd, const BamRecord* b) { return cram_add_record(fd, b); }

cram_container* cramlib_current_container(cram_fd* fd) { return fd->container; }

// Detaches without freeing: whoever fetched the container now owns it, and the next record starts
// a new one.
void cramlib_clear_container(cram_fd* fd) { fd->container = nullptr; }

int cramlib_container_full(cram_fd* fd) {
  const cram_container* c = fd->container;
  return c && c->enc && c->enc->nrec >= c->enc->max_records ? 1 : 0;
}

void cramlib_container_free(cram_container* c) { cram_free_container(c); }

// Leftover records must be described before their copies are returned, since returning empties the
// container's list. A last slice that was exactly full has been described already and is skipped.
int cramlib_finish_slice(cram_fd* fd, cram_container* c) {
  if (!c || !c->enc) return -1;
  if (c->enc->slice_open) {
    c->enc->slice_open = false;
    c->enc->nslices++;
  }
  if (c->enc->nrec > c->enc->described && cram_describe_records(fd, c) != 0) return -1;
  cram_return_records(fd, c->enc);
  return 0;
}

int cramlib_encode_container(cram_fd* fd, cram_container* c) {
  if (cram_encode_container(fd, c, true) != 0) return -1;
  cram_release_slice_records(c);
  return 0;
}

int cramlib_write_container(cram_fd* fd, cram_container* c, int full) {
  return full ? cram_write_container(fd, c) : cram_write_slice_data(fd, c);
}

// The container was numbered by its part's own count, so it is renumbered for this file before
// being written. A negative offset reads on from the part's current position.
int cramlib_copy_container(cram_fd* fd, cram_container* c, int64_t offset, FILE* part) {
  if (cram_renumber_container(fd, c) != 0) return -1;
  if (offset >= 0 && fseeko(part, offset, SEEK_SET) != 0) {
    fd->err |= kCramErrIO;
    fd->write_errno = errno;
    return -1;
  }
  return cram_write_container_copy(fd, c, nullptr, part);
}
