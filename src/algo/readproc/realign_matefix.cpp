/*
 * Updates the mate fields of paired reads and passes the reads on in position order. addRead takes
 * over the entry it is given, looks for the other end in forMateMatching_, lets mateWith update
 * both, and puts the entry in the ordered buffer_. Entries leave through writeOut when they lie
 * far enough back, when the buffer is full, or in flush; one still waiting for its mate is then
 * parked in writtenWaiting_ instead of freed. New mate values live in the entry and reach a record
 * only in writeOut. Call flush before reset, which discards whatever is buffered.
 */
#include "algo/readproc/realign_matefix.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "algo/algo.h"
#include "base/strfmt.h"
#include "readdata/bam/bam_writer.h"
#include "readdata/reads/cigar_blocks.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_pairing.h"

namespace {

BamRecord* newRecord() {
  auto* r = static_cast<BamRecord*>(calloc(1, sizeof(BamRecord)));
  if (!r) throw std::bad_alloc();
  return r;
}

std::string cigarText(const BamRecord& r) { return cigarToString(r.cigarCount, r.cigar()); }

char tf(bool b) { return b ? 't' : 'f'; }

// The record dump with the given core values in place of the record's.
void dumpFields(FILE* out, const BamRecord& r, int32_t tid, uint16_t flag, int32_t mtid, int32_t pos, int32_t mpos,
                int32_t isize, bool tags) {
  std::fprintf(out, "%s\t%d\t%d\t%d\t%d\t", r.qname(), int(flag), tid, pos + 1, int(r.mapq));
  printCigar(out, r.cigarCount, r.cigar());
  std::fputc('\t', out);
  if (mtid == tid)
    std::fputc('=', out);
  else
    std::fprintf(out, "%d", mtid);
  std::fprintf(out, "\t%d\t%d\t", mpos + 1, isize);
  for (int i = 0; i < r.seqLen; ++i) std::fputc(kBaseLetters[r.baseCode(i)], out);
  std::fputc('\t', out);
  const uint8_t* q = r.qual();
  for (int i = 0; i < r.seqLen; ++i) std::fputc(char(q[i] + 33), out);
  if (tags) {
    std::vector<uint8_t*> list;
    r.listTags(list);
    char buf[2048];
    for (uint8_t* t : list) {
      formatTag(buf, sizeof buf, t);
      std::fprintf(out, "\t%s", buf);
    }
    std::fflush(out);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// MateFixEntry

MateFixEntry::MateFixEntry(Read* r) : read(r), group(r->readGroup), input(r->inputIndex) {
  auto* b = dynamic_cast<BAMRead*>(r);
  if (b) {
    // Borrowed: the record belongs to the BAMRead, so kOwnsRecord stays unset and the destructor
    // leaves it alone. Other reads get a record built for this entry.
    record = const_cast<BamRecord*>(&b->record());
  } else {
    record = newRecord();
    r->toBam(record);
    entryFlags |= kOwnsRecord;
  }
  tid = r->tid;
  mtid = r->mtid;
  flag = r->flag;
  mapq = r->mapq;
  // Working copies: mateWith changes these and leaves the record's own fields as they were.
  pos = record->pos;
  mpos = record->mpos;
  isize = record->isize;
  bin = record->bin;
}

MateFixEntry::MateFixEntry(Read* r, BamRecord* rec) : read(r), record(rec) {
  if (r) {
    group = r->readGroup;
    input = r->inputIndex;
  }
  tid = rec->tid;
  mtid = rec->mtid;
  flag = rec->flag;
  mapq = rec->mapq;
  pos = rec->pos;
  mpos = rec->mpos;
  isize = rec->isize;
  bin = rec->bin;
  // The record handed in is taken over, so the destructor frees it, and the entry counts as
  // modified. The read may be null; group and input are then not set here.
  entryFlags = kModified | kOwnsRecord;
}

MateFixEntry::~MateFixEntry() {
  if (owns()) freeBamRecord(record);
}

// Swaps a borrowed record for a private copy, made from the read or, without one, from the record
// itself. The borrowed record is not freed, and a second call does nothing.
void MateFixEntry::ownRecord() {
  if (owns()) return;
  BamRecord* copy = newRecord();
  if (read) {
    read->toBam(copy);
  } else {
    freeBamRecord(copy);
    copy = record->dup();
    if (!copy) throw std::bad_alloc();
  }
  record = copy;
  entryFlags |= kOwnsRecord;
}

int32_t MateFixEntry::recordEnd() const {
  return record->cigarCount ? record->calcEnd(record->cigar()) : record->pos + 1;
}

// Decides both whether addRead registers an entry and how long the emit loop holds it back. An
// unmapped mate skips the contig test, and an isize of exactly maxIsize still passes.
bool MateFixEntry::canGetMate(int32_t maxIsize) const {
  if (!(flag & BAM_FPAIRED)) return false;
  if ((flag & (BAM_FUNMAP | BAM_FMUNMAP)) == (BAM_FUNMAP | BAM_FMUNMAP)) return false;
  if (!(flag & BAM_FMUNMAP) && mtid != tid) return false;
  return isize >= -maxIsize && isize <= maxIsize;
}

std::string RealignMateFixer::fragmentSlot(const MateFixEntry& e, int end) {
  // The name, then the group and input (which sample's fragment), then the
  // end; the key without its last byte names the fragment.
  std::string key(e.record->qname());
  // The zero byte ends the name, so a longer name cannot run into the raw pointer bytes behind it.
  // Those bytes make the key meaningful only within this process.
  key += '\0';
  const uintptr_t g = reinterpret_cast<uintptr_t>(e.group);
  key.append(reinterpret_cast<const char*>(&g), sizeof g);
  key.append(reinterpret_cast<const char*>(&e.input), sizeof e.input);
  key += char('0' + end);
  return key;
}

// Signed distance between two 5' ends, counting both: 100 and 299 give 200, swapped they give
// -200, and equal ends give 1.
int32_t realignInsertSize(int32_t m5, int32_t r5) { return r5 >= m5 ? r5 - m5 + 1 : r5 - m5 - 1; }

// Reads positions from the two records, which stay unchanged here, so updating one entry first
// does not disturb what the other one gets.
void MateFixEntry::mateWith(MateFixEntry& R) {
  MateFixEntry& M = *this;
  M.mateFlags |= kMateFixed;
  R.mateFlags |= kMateFixed;
  const bool mUnmapped = M.flag & BAM_FUNMAP, rUnmapped = R.flag & BAM_FUNMAP;
  // The unmapped end of a pair sits at its mapped mate's place.
  auto place = [](MateFixEntry& u, MateFixEntry& m) {
    u.pos = m.record->pos;
    u.mpos = m.record->pos;
    m.mpos = m.record->pos;
    const int32_t len = u.record->cigarCount ? u.record->referenceLength(u.record->cigar()) : 0;
    u.bin = uint16_t(bamRegionToBin(u.pos, u.pos + (len > 0 ? len : 1)));
    u.mateCigar = cigarText(*m.record);
    u.mateMapq = m.mapq;
    // The mapped end's mateCigar is not filled and this flag suppresses MQ, so writeOut strips
    // both tags from it.
    m.mateFlags |= kMateNoMapq;
  };
  if (mUnmapped && rUnmapped) {
    M.mateFlags |= kMateNoMapq;
    R.mateFlags |= kMateNoMapq;
  } else if (mUnmapped) {
    place(M, R);
  } else if (rUnmapped) {
    place(R, M);
  } else {
    M.mpos = R.record->pos;
    R.mpos = M.record->pos;
    M.mateCigar = cigarText(*R.record);
    R.mateCigar = cigarText(*M.record);
    M.mateMapq = R.mapq;
    R.mateMapq = M.mapq;
  }
  if (!mUnmapped && !rUnmapped && M.tid == R.tid) {
    // The 5' end of a reverse read is its last aligned base. M forward at 100 and R reverse
    // covering 250 to 299 give isize 200 for M and -200 for R.
    const int32_t m5 = (M.flag & BAM_FREVERSE) ? M.recordEnd() - 1 : M.record->pos;
    const int32_t r5 = (R.flag & BAM_FREVERSE) ? R.recordEnd() - 1 : R.record->pos;
    M.isize = realignInsertSize(m5, r5);
    R.isize = -M.isize;
  } else {
    M.isize = 0;
    R.isize = 0;
  }
}

int compareMateFixEntries(const MateFixEntry& a, const MateFixEntry& b) {
  // Compared as unsigned, so a tid of -1 sorts behind the contigs. After position, strand and
  // name, the remaining fields settle ties without regard to arrival order.
  if (a.tid != b.tid) return uint32_t(a.tid) < uint32_t(b.tid) ? -1 : 1;
  if (a.pos != b.pos) return a.pos < b.pos ? -1 : 1;
  const bool ra = a.flag & BAM_FREVERSE, rb = b.flag & BAM_FREVERSE;
  if (ra != rb) return ra ? 1 : -1;
  const BamRecord& x = *a.record;
  const BamRecord& y = *b.record;
  if (int c = std::strcmp(x.qname(), y.qname())) return c < 0 ? -1 : 1;
  if (a.flag != b.flag) return a.flag < b.flag ? -1 : 1;
  if (a.mapq != b.mapq) return a.mapq < b.mapq ? -1 : 1;
  if (a.mtid != b.mtid) return uint32_t(a.mtid) < uint32_t(b.mtid) ? -1 : 1;
  if (a.mpos != b.mpos) return a.mpos < b.mpos ? -1 : 1;
  if (a.isize != b.isize) return a.isize < b.isize ? -1 : 1;
  if (a.bin != b.bin) return a.bin < b.bin ? -1 : 1;
  // Bytes of CIGAR, packed bases (two per byte) and qualities: one operation and 101 bases give 4
  // + 51 + 101 = 156. Comparing the lengths first keeps memcmp inside both records.
  const int64_t lx = 4 * int64_t(x.cigarCount) + (x.seqLen + 1) / 2 + x.seqLen;
  const int64_t ly = 4 * int64_t(y.cigarCount) + (y.seqLen + 1) / 2 + y.seqLen;
  if (lx != ly) return lx < ly ? -1 : 1;
  // CIGAR, packed bases and qualities lie back to back after the name.
  const int c = std::memcmp(x.data + x.qnameLen, y.data + y.qnameLen, size_t(lx));
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// ---------------------------------------------------------------------------
// Dumps

void printCigar(FILE* out, int count, const uint32_t* ops) {
  if (count < 0) return;
  if (count == 0) {
    std::fputc('*', out);
    return;
  }
  std::fputs(cigarToString(count, ops).c_str(), out);
}

void dumpRecord(FILE* out, const BamRecord& r, bool tags) {
  dumpFields(out, r, r.tid, r.flag, r.mtid, r.pos, r.mpos, r.isize, tags);
}

void dumpEntry(FILE* out, const MateFixEntry& e, bool tags) {
  dumpFields(out, *e.record, e.tid, e.flag, e.mtid, e.pos, e.mpos, e.isize, tags);
}

// ---------------------------------------------------------------------------
// RealignMateFixer

RealignMateFixer::RealignMateFixer(WalkerContext* context, ReadWriter* writer, int32_t maxIsize, int32_t emitDistance,
                                   int32_t bufferLimit)
    : context_(context),
      writer_(writer),
      maxIsize_(maxIsize),
      emitDistance_(emitDistance),
      bufferLimit_(size_t(bufferLimit > 0 ? bufferLimit : 1)) {}

RealignMateFixer::~RealignMateFixer() {
  reset(0);
  freeBamRecord(scratch_);
}

void RealignMateFixer::freeEntry(MateFixEntry* e) { delete e; }

// Frees entries without writing them. Registered entries sit in buffer_ or writtenWaiting_, so
// forMateMatching_ is cleared without freeing. The given position becomes the frontier behind
// which addRead refuses reads.
void RealignMateFixer::reset(int32_t position) {
  for (MateFixEntry* e : buffer_) freeEntry(e);
  buffer_.clear();
  for (MateFixEntry* e : writtenWaiting_) freeEntry(e);
  writtenWaiting_.clear();
  forMateMatching_.clear();
  ambiguous_.clear();
  lastMateFixLoc = position;
  added_ = 0;
  lastForcedFlush = -1;
}

// Ends the wait for a mate. An entry already passed through writeOut is freed here, so m must not
// be used after the call; one still in the buffer stays there.
void RealignMateFixer::eraseRegistration(MateFixEntry* m) {
  forMateMatching_.erase(m->registeredAs);
  m->registeredAs.clear();
  if (m->keptAfterWrite) {
    writtenWaiting_.erase(m);
    freeEntry(m);
  }
}

void RealignMateFixer::addRead(MateFixEntry* R, bool canFlush) {
  if (trace) {
    std::fputs("addRead for read:", trace);
    dumpEntry(trace, *R);
    std::fprintf(trace, "\n isModified:%c canFlush:%c\n", tf(R->modified()), tf(canFlush));
  }
  // Unsigned, so an unplaced read at -1 counts as far ahead rather than behind.
  if (uint32_t(R->pos) < uint32_t(lastMateFixLoc)) {
    const Shard& s = context_->shard;
    if (R->pos >= 0 && uint32_t(R->pos) >= s.start && uint32_t(R->pos) < s.end) {
      // Dropping it would leave a hole in the output that nothing reports.
      const std::string msg = qv::format("Realigner: read %s at %s:%d arrived behind the output frontier %d",
                                         R->record->qname(), s.contig ? s.contig : "?", R->pos + 1, lastMateFixLoc + 1);
      freeEntry(R);
      throw std::runtime_error(msg);
    }
    freeEntry(R);  // a read of the neighbouring shard's region
    return;
  }
  // A maxIsize of 0 turns off buffering and mate fixing. Reads must then arrive in position order,
  // since each one moves the frontier.
  if (maxIsize_ == 0) {
    lastMateFixLoc = R->pos;
    writeOut(R);
    return;
  }
  if (canFlush && buffer_.size() >= bufferLimit_) {
    int32_t last = -1;
    for (MateFixEntry* e : buffer_) {
      if (trace) {
        std::fputs("flush read:", trace);
        dumpEntry(trace, *e);
        std::fputc('\n', trace);
      }
      e->inBuffer = false;
      last = e->pos;
      writeOut(e);
    }
    if (last != -1) lastForcedFlush = last;
    buffer_.clear();
    // By now each registered entry has passed through writeOut. Only modified ones go on waiting,
    // so that a later mate can still pick up their new position.
    for (auto it = forMateMatching_.begin(); it != forMateMatching_.end();) {
      MateFixEntry* m = it->second;
      if (m->modified()) {
        ++it;
        continue;
      }
      if (trace) std::fprintf(trace, "forMateMatching.erase (B): %s\n", it->first.c_str());
      m->registeredAs.clear();
      it = forMateMatching_.erase(it);
      if (m->keptAfterWrite) {
        writtenWaiting_.erase(m);
        freeEntry(m);
      }
    }
  }
  const int end = fragmentEnd(R->flag);
  // Only the two ends of one fragment are mates (read_pairing.h): a read
  // never takes its own duplicate copy or a namesake of another read group
  // for its mate.
  std::string self, other;
  if ((R->flag & 0x1) && end >= 0) {
    self = fragmentSlot(*R, end);
    other = fragmentSlot(*R, 1 - end);
    // An empty self keeps the read out of all matching, because its fragment already showed two
    // records for one end.
    if (ambiguous_.count(self.substr(0, self.size() - 1))) self.clear();
  }
  if (!self.empty()) {
    auto it = forMateMatching_.find(other);
    auto twin = forMateMatching_.find(self);
    if (twin != forMateMatching_.end()) {
      // A second record for one end: neither is paired, and mate fields
      // stay as they came.
      std::string base = self.substr(0, self.size() - 1);
      noteAmbiguousFragment(FragmentKey(R->record->qname(), R->group, R->input));
      if (trace) std::fprintf(trace, "forMateMatching.erase (E): %s\n", R->record->qname());
      eraseRegistration(twin->second);
      ambiguous_.insert(std::move(base));
    } else if (it != forMateMatching_.end()) {
      MateFixEntry* M = it->second;
      if (trace) {
        std::fputs("mate read:", trace);
        dumpEntry(trace, *M);
        std::fprintf(trace, "\n isModified:%c\n", tf(M->modified()));
      }
      const bool rUnmapped = R->flag & BAM_FUNMAP, mUnmapped = M->flag & BAM_FUNMAP;
      // Pairing an unmapped read with a mapped mate changes the mate's fields too, so when that
      // mate has already left the buffer the pair stays as it came. Two unmapped ends are also
      // left alone.
      const bool doNotFix = (rUnmapped && mUnmapped) || (rUnmapped && !mUnmapped && !M->inBuffer);
      if (trace) std::fprintf(trace, "doNotFixMates:%c\n", tf(doNotFix));
      if (!doNotFix) {
        const bool reQueue = !rUnmapped && mUnmapped && M->inBuffer;
        if (trace) std::fprintf(trace, "reQueueMate:%c\n", tf(reQueue));
        if (reQueue) {
          // Its position changes, so it must leave the ordered buffer first.
          for (auto b = buffer_.lower_bound(M); b != buffer_.end(); ++b)
            if (*b == M) {
              buffer_.erase(b);
              break;
            }
          M->ownRecord();
        }
        // This may change M->pos, by which the buffer is ordered, so it has to run between the
        // erase above and the insert below.
        M->mateWith(*R);
        if (reQueue) {
          if (trace) {
            std::fputs("insert mate to bamOutputBuff:", trace);
            dumpEntry(trace, *M);
            std::fputc('\n', trace);
          }
          buffer_.insert(M);
        }
      }
      if (trace) std::fprintf(trace, "forMateMatching.erase (C): %s\n", M->record->qname());
      eraseRegistration(M);
    } else if (R->canGetMate(maxIsize_)) {
      if (trace) std::fprintf(trace, "forMateMatching add (D): %s\n", R->record->qname());
      // A non-empty registeredAs makes writeOut keep the entry alive until its mate arrives or the
      // registration is dropped.
      R->registeredAs = self;
      forMateMatching_[self] = R;
    }
  }
  if (trace) {
    std::fputs("insert read to bamOutputBuff:", trace);
    dumpEntry(trace, *R);
    std::fputc('\n', trace);
  }
  // Comes after mate fixing, which may have moved an unmapped R to its mate's place.
  buffer_.insert(R);
  R->inBuffer = true;
  ++added_;
  if (added_ % 1000 == 0) {
    const int64_t P = R->record->pos;
    while (!buffer_.empty()) {
      MateFixEntry* S = *buffer_.begin();
      // With emitDistance 200 the reach is 400. At P 10000 an entry at 9500 goes out and one at
      // 9700 stays; the one at 9500 also stays if it can get a mate and its mpos is 9800.
      const int64_t reach = 2 * int64_t(emitDistance_);
      if ((S->canGetMate(maxIsize_) && P <= int64_t(S->mpos) + reach) || P <= int64_t(S->pos) + reach) {
        if (trace) {
          std::fputs("stop emit read:", trace);
          dumpEntry(trace, *S);
          std::fputc('\n', trace);
        }
        break;
      }
      if (trace) {
        std::fputs("emit read:", trace);
        dumpEntry(trace, *S);
        std::fputc('\n', trace);
      }
      // From here on addRead refuses reads before this position. The erase comes before writeOut
      // because writeOut may delete S.
      lastMateFixLoc = S->pos;
      buffer_.erase(buffer_.begin());
      S->inBuffer = false;
      writeOut(S);
    }
  }
  if (trace) std::fputs("Done add Read\n", trace);
}

void RealignMateFixer::flush() {
  if (trace) std::fputs("flush at shard end\n", trace);
  for (MateFixEntry* e : buffer_) {
    if (trace) {
      std::fputs("flush read:", trace);
      dumpEntry(trace, *e);
      std::fputc('\n', trace);
    }
    e->inBuffer = false;
    writeOut(e);
  }
  // writeOut may have deleted entries the buffer still points to, so nothing may search or insert
  // before this clear.
  buffer_.clear();
}

void RealignMateFixer::writeOut(MateFixEntry* E) {
  const bool keep = !E->registeredAs.empty();
  // A kept entry outlives the read cache's copy of its read.
  if (keep) E->ownRecord();
  const Shard& s = context_->shard;
  // Entries outside the shard are not written but may still be kept, so that a mate inside it can
  // be fixed.
  if (uint32_t(E->pos) >= s.start && uint32_t(E->pos) < s.end) {
    if (trace) {
      std::fputs("writeOut read:", trace);
      dumpEntry(trace, *E);
      std::fputc('\n', trace);
    }
    BamRecord* rec;
    if (E->owns()) {
      rec = E->record;
    } else {
      if (!scratch_) scratch_ = newRecord();
      // Built afresh in a reused record, so the edits below do not reach the record the read
      // holds.
      E->read->toBam(scratch_);
      rec = scratch_;
    }
    if (E->mateFlags & MateFixEntry::kMateFixed) {
      rec->pos = E->pos;
      rec->mpos = E->mpos;
      rec->isize = E->isize;
      rec->bin = E->bin;
      if (uint8_t* t = rec->findTag("MC")) rec->removeTag(t);
      // An empty mateCigar leaves MC removed. The length counts the closing zero of a Z tag, so
      // 100M gives 5.
      if (!E->mateCigar.empty())
        rec->appendTag("MC", 'Z', int(E->mateCigar.size() + 1), E->mateCigar.c_str());
      if (uint8_t* t = rec->findTag("MQ")) rec->removeTag(t);
      if (!(E->mateFlags & MateFixEntry::kMateNoMapq)) rec->appendTag("MQ", 'C', 1, &E->mateMapq);
    }
    rec->removePGTag();
    // A sink takes the place of writer_. The record may be freed or reused afterwards, so the
    // pointer holds only for the call.
    if (sink)
      sink(sinkUser, rec);
    else if (writer_)
      writer_->write(rec);
  }
  if (keep) {
    // Passes the duty to free E on to eraseRegistration, a forced flush or reset.
    E->keptAfterWrite = true;
    writtenWaiting_.insert(E);
  } else {
    freeEntry(E);
  }
}
