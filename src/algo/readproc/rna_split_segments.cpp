// RNASplitReadsAtJunction's per-range core: reads cut at their N operations,
// pieces hard-clipped back to known junctions they overhang, the NM and MD
// of new pieces, and the step histograms.
#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include "algo/readproc/rna_split.h"
#include "readdata/bam/bam_record.h"
#include "readdata/reads/cigar_blocks.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_segments.h"

namespace {

uint32_t cigarWord(uint32_t len, uint32_t op) { return (len << 4) | op; }

bool isAligned(uint32_t op) { return op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF; }

// Reference letter to the 4-bit code of the records' bases (15, N, for
// anything else).
const uint8_t* baseCodes() {
  static const struct Table {
    uint8_t v[256];
    Table() {
      std::memset(v, 15, sizeof v);
      for (int i = 0; kBaseLetters[i]; ++i) {
        v[uint8_t(kBaseLetters[i])] = uint8_t(i);
        v[uint8_t(kBaseLetters[i] | 0x20)] = uint8_t(i);
      }
    }
  } table;
  return table.v;
}

// Length of the leading run of H and S operations.
int64_t leadingClipRun(const std::vector<uint32_t>& c) {
  int64_t n = 0;
  for (uint32_t w : c) {
    const uint32_t op = cigarOp(w);
    if (op != BAM_CHARD_CLIP && op != BAM_CSOFT_CLIP) break;
    n += cigarLen(w);
  }
  return n;
}

}  // namespace

// ---------------------------------------------------------------------------
// SplitPiece

void SplitPiece::reset(BAMRead* r, bool own) {
  read = r;
  owned = own;
  int left = 0, right = 0;
  r->countClippedBases(left, right, 0);
  // Clipped bases are counted back onto the aligned span: pos 105, end 150 and five clipped in
  // front give [100, 150). Near the contig's start the result may be negative.
  unclippedStart = int32_t(r->pos) - left;
  unclippedEnd = int32_t(r->end) + right;
  clipStart = std::max(unclippedStart, 0);
  clipEnd = unclippedEnd;
}

void SplitPiece::clipTo(int32_t low, int32_t high, bool apply) {
  clipStart = std::max(clipStart, low);
  clipEnd = std::min(clipEnd, high);
  if (apply) applyClip();
}

void SplitPiece::applyClip() {
  BAMRead* r = hardClip();
  // The same pointer back means nothing was cut. Otherwise the old read is deleted only after its
  // copy exists, and reset takes the span afresh from the copy.
  if (r == read) return;
  if (owned) delete read;
  reset(r, true);
}

BAMRead* SplitPiece::hardClip() const {
  const int32_t us = unclippedStart, ue = unclippedEnd, cs = clipStart, ce = clipEnd;
  const bool frontDone = cs == us || (us < 0 && cs == 0);
  if ((frontDone && ce == ue) || cs >= ce) return read;
  const int64_t n = read->len;
  const int64_t f = (us < 0 && cs == 0) ? 0 : int64_t(cs) - us;
  const int64_t g = int64_t(ue) - ce;
  // The kept bases are [lo, hi) of the read. Cutting 50M at [100, 150) to [110, 150) gives f = 10,
  // g = 0, lo = 10, hi = 50, and the result is 10H40M starting at 110.
  const int64_t lo = f, hi = n - g;
  if (lo >= hi) return read;  // nothing of the read's bases would stay

  const std::vector<uint32_t> old = readCigar(*read);
  const int count = int(old.size());
  // Hard clips already present are merged into the new ones: 5H50M cut by 10 in front becomes
  // 15H40M.
  int64_t lead = f, trail = g;
  if (count > 0 && cigarOp(old[0]) == BAM_CHARD_CLIP) lead += cigarLen(old[0]);
  if (count >= 2 && cigarOp(old.back()) == BAM_CHARD_CLIP) trail += cigarLen(old.back());
  std::vector<uint32_t> body;
  int64_t q = 0;
  for (int i = 0; i < count; ++i) {
    const uint32_t op = cigarOp(old[size_t(i)]);
    const int64_t l = cigarLen(old[size_t(i)]);
    if (op == BAM_CHARD_CLIP) continue;
    if (cigarConsumesQuery(op)) {
      const int64_t b = std::max(q, lo), e = std::min(q + l, hi);
      if (e > b) body.push_back(cigarWord(uint32_t(e - b), op));
      // In 5M2I43M cut by 10 in front, the two inserted bases fall before lo, so lead goes from 10
      // to 8: five bases of the first M and three of the second.
      if (op == BAM_CINS) {
        // The clips measure reference span: inserted bases cut away are not
        // part of it.
        lead -= std::max<int64_t>(0, std::min(q + l, lo) - q);
        trail -= std::max<int64_t>(0, q + l - std::max(q, hi));
      }
      q += l;
    } else if (q >= lo && q < hi) {
      // Operations without read bases stay when they fall inside the kept part. A deletion outside
      // it adds its length to the clip on its side: 5M3D45M cut by 10 in front gives 13H40M,
      // starting thirteen reference bases further on.
      body.push_back(old[size_t(i)]);
    } else if (op == BAM_CDEL) {
      (q < lo ? lead : trail) += l;
    }
  }
  std::vector<uint32_t> cigar;
  if (lead > 0) cigar.push_back(cigarWord(uint32_t(lead), BAM_CHARD_CLIP));
  cigar.insert(cigar.end(), body.begin(), body.end());
  if (trail > 0) cigar.push_back(cigarWord(uint32_t(trail), BAM_CHARD_CLIP));
  trimClipIndels(cigar);
  int32_t start = int32_t(read->pos);
  // The start moves by the growth of the leading clips, so the CIGAR must be final by now. Cutting
  // only the soft clip of 5S45M turns it into 5H45M: the run stays 5 and the position stays too.
  if (f > 0) start = int32_t(int64_t(read->pos) + leadingClipRun(cigar) - leadingClipRun(old));
  return BAMRead::withCigar(*read, start, cigar, int32_t(f), int32_t(hi - lo));
}

// ---------------------------------------------------------------------------
// OverhangFixer

void OverhangFixer::reset(const char* refBases, int32_t refBegin, int32_t refEnd) {
  // Reads in the queue are forgotten, not deleted: the caller must have taken over or released the
  // owned ones before a reset.
  byStart_.clear();
  byEnd_.clear();
  junctionCount_ = 0;
  queue_.clear();
  ref_ = refBases;
  refBegin_ = refBegin;
  refEnd_ = refEnd;
}

void OverhangFixer::checkOverhang(SplitPiece& piece, const Junction& j) const {
  const int32_t js = j.first, je = j.second;
  const int32_t us = piece.unclippedStart, ue = piece.unclippedEnd;
  const int32_t n = piece.read->len;
  bool right;
  int32_t o;
  // Only a piece with one end strictly inside the skipped region and the other beyond it
  // overhangs. With junction [200, 500), a piece over [150, 205) overhangs right by 5 and one over
  // [495, 545) overhangs left by 5; a piece spanning the junction or lying within it is left
  // alone.
  if (us < js && js < ue && ue < je) {
    right = true;
    o = ue - js;
  } else if (js < us && us < je && je < ue) {
    right = false;
    o = je - us;
  } else {
    return;
  }
  if (o == 0 || o > overhangMaxBases || o > n / 2) return;
  const int32_t refFrom = right ? ue - o : us;
  if (!ref_ || refFrom < refBegin_ || refFrom + o > refEnd_) return;
  const char* bases = piece.read->getBases();
  const char* rb = bases + (right ? n - o : 0);
  const char* ref = ref_ + (refFrom - refBegin_);
  int32_t mismatches = 0;
  bool clip = false;
  for (int32_t k = 0; k < o; ++k) {
    if (rb[k] != ref[k] && ++mismatches > overhangMaxMismatches) {
      clip = true;
      break;
    }
  }
  // A short overhang is also cut when at least half of it, rounded up, disagrees. With the default
  // limit of 1 this decides lengths 1 and 2, where a single mismatch is enough.
  if (!clip && mismatches >= (o + 1) / 2) clip = true;
  if (!clip) return;
  if (right) piece.clipTo(0, js, true);
  else piece.clipTo(je, INT32_MAX, true);
}

void OverhangFixer::addSplice(int32_t start, int32_t end) {
  const Junction j(start, end);
  auto it = byStart_.find(start);
  // A junction seen again is dropped before the queue is walked. Pieces queued after its first
  // arrival were checked by addPiece, those before it by the loop below, so reads may come in
  // either order.
  if (it != byStart_.end() && it->second.count(j)) return;
  for (SplitPiece& p : queue_) checkOverhang(p, j);
  byStart_[start].insert(j);
  byEnd_[end].insert(j);
  ++junctionCount_;
}

void OverhangFixer::addPiece(const SplitPiece& in) {
  queue_.push_back(in);
  SplitPiece& piece = queue_.back();
  if (junctionCount_ == 0) return;
  const int32_t us = piece.unclippedStart, ue = piece.unclippedEnd;
  touching_.clear();
  for (auto* m : {&byStart_, &byEnd_}) {
    // A piece can overhang a junction only if the junction's start or end lies inside its span, so
    // scanning both indexes around the span finds each candidate; one with both ends inside
    // appears twice until unique.
    for (auto it = m->lower_bound(us - 1); it != m->end() && it->first <= ue + 1; ++it)
      for (const Junction& j : it->second)
        if (j.first < ue && j.second > us) touching_.push_back(j);
  }
  // Once each, in (start, end) order: a clip changes the piece for the
  // checks after it.
  std::sort(touching_.begin(), touching_.end());
  touching_.erase(std::unique(touching_.begin(), touching_.end()), touching_.end());
  for (const Junction& j : touching_) checkOverhang(piece, j);
}

// ---------------------------------------------------------------------------
// Step histograms and alignment tags

void writeStepHistogram(FILE* out, const std::map<int32_t, int32_t>& h) {
  if (h.empty()) return;
  const int32_t K = std::max(h.rbegin()->first, 0);
  // The rounded twentieth of the largest key is brought to 1, 2, 5 or 10 times a power of ten. A
  // largest key of 700 gives q = 35 and width 50, so 15 bins; one below 10 gives width 1.
  const int32_t q = (K + 10) / 20;
  int64_t width = 1;
  if (q > 0) {
    const std::string digits = std::to_string(q);
    const char d = digits[0];
    width = d == '1' ? 1 : d == '2' ? 2 : d <= '5' ? 5 : 10;
    for (size_t i = 1; i < digits.size(); ++i) width *= 10;
  }
  std::vector<int64_t> bins(size_t(K / width) + 1, 0);
  for (const auto& [k, v] : h)
    if (k >= 0) bins[size_t(k / width)] += v;
  for (size_t i = 0; i < bins.size(); ++i) std::fprintf(out, "%d %d\n", int(int64_t(i) * width), int(bins[i]));
}

bool refreshNmMd(BamRecord* rec, const char* ref, int64_t refBegin, int64_t refLen) {
  // Without its bases (SEQ "*") a record has nothing to compare: it keeps
  // its fields.
  if (rec->seqLen <= 0 || rec->queryLength(rec->cigar()) != rec->seqLen) return true;
  const int64_t start = rec->pos, end = rec->calcEnd(rec->cigar());
  if (start < refBegin || end > refBegin + refLen) return false;
  thread_local std::string md;
  md.clear();
  int64_t nm = 0, run = 0, x = start - refBegin, y = 0;
  for (int i = 0; i < rec->cigarCount; ++i) {
    const uint32_t w = rec->cigarAt(i), op = cigarOp(w), l = cigarLen(w);
    if (isAligned(op)) {
      for (uint32_t k = 0; k < l; ++k) {
        const uint8_t c1 = rec->baseCode(int(y + k));
        const char r = ref[x + k];
        const uint8_t c2 = baseCodes()[uint8_t(r)];
        // As the usual tools count: N against anything is a difference.
        if ((c1 == c2 && c1 != 15) || c1 == 0) {
          ++run;
        } else {
          // MD gives the matches before a difference, then the reference letter: ACGT against ACTT
          // yields 2T1 and NM 1.
          md += std::to_string(run);
          md += r;
          run = 0;
          ++nm;
        }
      }
      x += l;
      y += l;
    } else if (op == BAM_CDEL) {
      // A deletion writes the run, a caret and the missing reference bases. run restarts at 0, and
      // that 0 is written if a mismatch follows at once, as in 5^AC0T2, which keeps the T apart
      // from the deleted bases.
      md += std::to_string(run);
      md += '^';
      md.append(ref + x, l);
      run = 0;
      nm += l;
      x += l;
    } else if (op == BAM_CREF_SKIP) {
      x += l;
    } else if (op == BAM_CINS) {
      nm += l;
      y += l;
    } else if (op == BAM_CSOFT_CLIP) {
      y += l;
    }
  }
  md += std::to_string(run);

  // Rebuild the aux block in its order, with the two values replaced.
  thread_local std::vector<uint8_t> aux;
  aux.clear();
  const uint8_t* p = rec->aux();
  const uint8_t* e = rec->data + rec->dataLen;
  while (p + 3 <= e) {
    const int64_t sz = bamAuxValueSize(p + 2, e);
    if (sz < 0) return false;
    if (p[0] == 'N' && p[1] == 'M') {
      const uint32_t v = uint32_t(nm);
      aux.insert(aux.end(), {'N', 'M'});
      if (v <= 0xff) {
        aux.push_back('C');
        aux.push_back(uint8_t(v));
      } else if (v <= 0xffff) {
        aux.push_back('S');
        aux.insert(aux.end(), {uint8_t(v), uint8_t(v >> 8)});
      } else {
        aux.push_back('I');
        aux.insert(aux.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
      }
    } else if (p[0] == 'M' && p[1] == 'D') {
      aux.insert(aux.end(), {'M', 'D', 'Z'});
      aux.insert(aux.end(), md.begin(), md.end());
      aux.push_back(0);
    } else {
      aux.insert(aux.end(), p, p + 3 + sz);
    }
    p += 3 + sz;
  }
  // The old block may be cut off only now, as p read from it until the copy in aux was complete.
  rec->dataLen -= rec->auxLen;
  rec->auxLen = 0;
  // Re-append through the record so it grows its block as needed.
  for (size_t k = 0; k + 3 <= aux.size();) {
    const int64_t sz = bamAuxValueSize(aux.data() + k + 2, aux.data() + aux.size());
    const char tag[2] = {char(aux[k]), char(aux[k + 1])};
    if (!rec->appendTag(tag, char(aux[k + 2]), int(sz), aux.data() + k + 3)) throw std::bad_alloc();
    k += size_t(3 + sz);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Splitting one processed range

template <class Take>
void RNASplitReadsAtJunction::Engine::splitRead(BAMRead* read, uint32_t L, uint32_t H, Take take) {
  const RNASplitReadsAtJunction* a = rna();
  // A read without any aligned segment between its skips gives no piece:
  // it is written as it is.
  bool hasN = false, aligned = false;
  for (int i = 0; i < read->cigarCount; ++i) {
    const uint32_t op = cigarOp(readCigarWord(*read, i));
    hasN |= op == BAM_CREF_SKIP;
    aligned |= isAligned(op);
  }
  if (!hasN || !aligned) {
    take(SplitPiece(read, false));
    return;
  }
  const std::vector<uint32_t> ops = readCigar(*read);
  const int count = int(ops.size());
  // s is where the current segment starts and e the reference position reached. A read at 100 with
  // 50M200N50M yields pieces [100, 150) and [350, 400) and junction [150, 350).
  int64_t s = read->pos, e = read->pos;
  int first = 0;
  auto piece = [&](int last) {
    bool any = false;
    for (int k = first; k < last; ++k) any |= isAligned(cigarOp(ops[size_t(k)]));
    if (any && s < int64_t(H) && e > int64_t(L)) take(SplitPiece(BAMRead::cigarPiece(*read, first, last), true));
  };
  for (int i = 0; i < count; ++i) {
    const uint32_t op = cigarOp(ops[size_t(i)]), l = cigarLen(ops[size_t(i)]);
    if (op == BAM_CREF_SKIP) {
      piece(i);
      if (e + l > int64_t(L) && e < int64_t(H) && !a->ignoreOverhang) fixer_.addSplice(int32_t(e), int32_t(e + l));
      e += l;
      s = e;
      first = i + 1;
      continue;
    }
    if (cigarConsumesRef(op)) e += l;
  }
  piece(count);
}

void RNASplitReadsAtJunction::Engine::splitWindow(uint32_t P, uint32_t Q, const std::vector<Read*>& reads,
                                                  std::vector<std::pair<BAMRead*, bool>>& out) {
  const RNASplitReadsAtJunction* a = rna();
  const uint32_t A = uint32_t(std::max(a->readahead, 0));
  // L and H repeat the span from which processRange fetched reads, so pieces and junctions in the
  // margins take part in the overhang checks although the final test on [P, Q) may drop them.
  const uint32_t L = P > A ? P - A : 0;
  const uint32_t H = uint32_t(std::min<uint64_t>(uint64_t(Q) + A, UINT32_MAX));
  fixer_.reset(ref_.data(), int32_t(refBegin_), int32_t(refBegin_ + refLen_));
  std::vector<SplitPiece> local;
  // An owned read is held by local, the queue or out: each handover below clears its source, so
  // this frees it once.
  auto release = [&]() {
    for (SplitPiece& p : local)
      if (p.owned) delete p.read;
    for (SplitPiece& p : fixer_.queue())
      if (p.owned) delete p.read;
    fixer_.queue().clear();
    for (auto& [r, owned] : out)
      if (owned) delete r;
    out.clear();
  };
  try {
    for (Read* in : reads) {
      BAMRead* r = dynamic_cast<BAMRead*>(in);
      if (!r) {
        // Reads of another source are handled as records of their own.
        BamRecord tmp;
        // toBam fills a zeroed record whose data block hold frees at the end of the iteration. The
        // converted read is kept in converted_, because out may still refer to it until the write
        // loop is over.
        std::memset(&tmp, 0, sizeof tmp);
        in->toBam(&tmp);
        std::unique_ptr<uint8_t, void (*)(void*)> hold(tmp.data, free);
        r = BAMRead::create(&tmp, in->readGroup, false, in->inputIndex);
        r->tid = in->tid;
        r->mtid = in->mtid;
        converted_.push_back(r);
      }
      splitRead(r, L, H, [&](const SplitPiece& p) {
        if (a->ignoreOverhang) local.push_back(p);
        else fixer_.addPiece(p);
      });
    }
    ++readsHist_[int32_t(fixer_.queue().size())];
    ++splicesHist_[int32_t(fixer_.spliceCount())];
    if (!a->ignoreOverhang) {
      local.insert(local.end(), fixer_.queue().begin(), fixer_.queue().end());
      fixer_.queue().clear();
    }
    for (size_t i = 0; i < local.size(); ++i) {
      SplitPiece& p = local[i];
      p.applyClip();
      // The test comes after clipping, which can move either end. A read covering no reference
      // counts as one base long: pos and end of 500 are taken as [500, 501).
      const int64_t start = p.read->pos, end = std::max<int64_t>(p.read->end, start + 1);
      if (start < int64_t(Q) && end > int64_t(P)) out.emplace_back(p.read, p.owned);
      else if (p.owned) delete p.read;
      p.read = nullptr;
      p.owned = false;
    }
    local.clear();
  } catch (...) {
    release();
    throw;
  }
  // Later segments and front-clipped pieces start past the reads they came from, so the queue's
  // order is not the output order. The stable sort leaves equal records in the order they were
  // queued.
  std::stable_sort(out.begin(), out.end(), [](const auto& x, const auto& y) {
    // One contig per range: the contig numbers of differently made records
    // need not agree, the positions do.
    return x.first->record().compare(&y.first->record(), 4, nullptr, nullptr, true, 0) < 0;
  });
}
