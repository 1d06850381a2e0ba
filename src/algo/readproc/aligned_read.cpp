/*
 * Keeps a proposed alignment beside its read and turns it into an output record. A start of -1 and
 * an empty cigar mean that no new value was set. acceptRealignment drops a record built earlier
 * and judges the proposal; computeNm has to run before getRecord, which copies nm into the tag and
 * then keeps the finished record. The object owns that record until a caller takes it.
 */
#include "algo/readproc/aligned_read.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "algo/readproc/realign_matefix.h"
#include "base/strfmt.h"
#include "readdata/reads/cigar_blocks.h"
#include "readdata/reads/read.h"

namespace {

// Padding counts as a clip, so an end run such as 5H10S2P is handled as one piece.
bool isClipOp(uint32_t op) { return op == BAM_CSOFT_CLIP || op == BAM_CHARD_CLIP || op == BAM_CPAD; }

// Throwing on failure lets getRecord's catch block free the half-built record.
void appendOrThrow(BamRecord* r, const char tag[2], char type, int len, const void* value) {
  if (!r->appendTag(tag, type, len, value)) throw std::bad_alloc();
}

}  // namespace

AlignedRead::AlignedRead(Read* r, int32_t lead, int32_t trail)
    : read(r), leadingClips(lead), trailingClips(trail), mapq(r->mapq) {}

AlignedRead::~AlignedRead() { freeBamRecord(record); }

int32_t AlignedRead::alignedStart() const { return start != -1 ? start : int32_t(read->pos); }

// Turns 5S40M2I10M3S into 40M2I10M; a CIGAR made of clips alone leaves `cigar` empty.
void AlignedRead::stripClips() {
  cigar.clear();
  int i = 0;
  const int n = read->cigarCount;
  while (i < n && isClipOp(cigarOp(readCigarWord(*read, i)))) ++i;
  for (; i < n; ++i) {
    const uint32_t w = readCigarWord(*read, i);
    if (isClipOp(cigarOp(w))) break;
    cigar.push_back(w);
  }
}

// Copies the read's leading clips, adds ops, skips the read's old middle part and copies the clips
// after it. A read with 5S50M3S given 20M2D30M ends up with 5S20M2D30M3S, so ops must come without
// clips of its own.
void AlignedRead::setCigar(const std::vector<uint32_t>& ops) {
  const int n = read->cigarCount;
  // The two clip counts merely switch the restoring on; the clips themselves come from the read's
  // CIGAR.
  if ((leadingClips == 0 && trailingClips == 0) || n == 0) {
    cigar = ops;
    return;
  }
  std::vector<uint32_t> out;
  int i = 0;
  while (i < n && isClipOp(cigarOp(readCigarWord(*read, i)))) out.push_back(readCigarWord(*read, i++));
  out.insert(out.end(), ops.begin(), ops.end());
  while (i < n && !isClipOp(cigarOp(readCigarWord(*read, i)))) ++i;
  while (i < n && isClipOp(cigarOp(readCigarWord(*read, i)))) out.push_back(readCigarWord(*read, i++));
  cigar.swap(out);
}

bool AlignedRead::acceptRealignment(int32_t maxShift) {
  // An earlier record describes the previous proposal, and getRecord would hand it out again if it
  // stayed.
  freeBamRecord(record);
  record = nullptr;
  if (cigar.empty()) return false;
  if (int(cigar.size()) == read->cigarCount) {
    bool same = true;
    for (int i = 0; i < read->cigarCount && same; ++i) same = cigar[size_t(i)] == readCigarWord(*read, i);
    if (same) return false;
  }
  // A CIGAR that does not cover the read's bases exactly (the clip-free
  // working CIGAR of a read no consensus reached) would make a broken record.
  int64_t query = 0;
  // For a read of 100 bases, 10S90M adds up to 100 and passes, while 90M alone gives 90 and is
  // refused.
  for (uint32_t w : cigar)
    if (cigarConsumesQuery(cigarOp(w))) query += cigarLen(w);
  if (read->len > 0 && query != read->len) return false;
  if (start == -1) {
    // A new CIGAR without a new start keeps the read's position, which is stored so that later
    // steps see a set start.
    start = int32_t(read->pos);
    return true;
  }
  // Both limits are included: position 1000 with maxShift 200 accepts 800 to 1200. The 64-bit
  // position keeps the sums from overflowing.
  const int64_t p = read->pos;
  return p - maxShift <= start && start <= p + maxShift;
}

// Walks the CIGAR with ri indexing ref and qi indexing the read's bases. Mismatches count only
// where ref has a base, and inserted bases count in full. 10M2I5M1D10M with one mismatch gives 2 +
// 1 + 1 = 4.
void AlignedRead::computeNm(const char* ref, int32_t refLen, int32_t h) {
  nm = 0;
  if (cigar.empty()) return;
  int64_t ri = int64_t(alignedStart()) - h;
  int64_t qi = 0;
  const char* bases = read->getBases();
  const size_t n = cigar.size();
  for (size_t k = 0; k < n; ++k) {
    const uint32_t op = cigarOp(cigar[k]), len = cigarLen(cigar[k]);
    switch (op) {
      case BAM_CMATCH:
      case BAM_CEQUAL:
      case BAM_CDIFF:
        for (uint32_t j = 0; j < len; ++j, ++ri, ++qi) {
          const bool inside = ri >= 0 && ri < refLen;
          const char rb = inside ? ref[ri] : 'N';
          const char qb = qi < read->len ? bases[qi] : 'N';
          if (qb != rb && inside) ++nm;
        }
        break;
      case BAM_CINS:
        nm += int32_t(len);
        qi += len;
        break;
      case BAM_CDEL:
        // A deletion that is the first or last operation adds nothing to nm, but still moves the
        // reference index.
        if (k != 0 && k + 1 != n) nm += int32_t(len);
        ri += len;
        break;
      case BAM_CSOFT_CLIP:
        qi += len;
        break;
      default:
        break;
    }
  }
}

// Without take the pointer stays owned by this object and ends with it or with the next
// acceptRealignment. After a take, another call builds a new record.
BamRecord* AlignedRead::getRecord(bool take) {
  if (!record) {
    auto* r = static_cast<BamRecord*>(calloc(1, sizeof(BamRecord)));
    if (!r) throw std::bad_alloc();
    try {
      read->toBam(r);
      if (!cigar.empty()) {
        const int oldCount = r->cigarCount;
        // Saved as text first, because r->cigar() points into the data block that is replaced
        // below.
        const std::string oldCigar = cigarToString(oldCount, r->cigar(), true);
        const size_t nameLen = r->qnameLen;
        const size_t oldCigarBytes = 4 * size_t(oldCount);
        // The block holds the name, the CIGAR at 4 bytes per operation, then the rest, which moves
        // as one piece. Going from 1 to 3 operations lengthens it by 8 bytes.
        const size_t rest = size_t(r->dataLen) - nameLen - oldCigarBytes;
        const size_t newLen = nameLen + 4 * cigar.size() + rest;
        auto* data = static_cast<uint8_t*>(malloc(newLen + 64));
        if (!data) throw std::bad_alloc();
        std::memcpy(data, r->data, nameLen);
        std::memcpy(data + nameLen, cigar.data(), 4 * cigar.size());
        std::memcpy(data + nameLen + 4 * cigar.size(), r->data + nameLen + oldCigarBytes, rest);
        free(r->data);
        r->data = data;
        r->dataLen = int32_t(newLen);
        r->dataCap = int32_t(newLen + 64);
        r->cigarCount = uint16_t(cigar.size());
        if (start != -1) {
          r->pos = start;
          // A record inside an insertion covers no reference base: index it
          // at its start like any record without extent.
          r->bin = uint16_t(bamRegionToBin(start, std::max(r->calcEnd(r->cigar()), start + 1)));
        }
        r->mapq = uint8_t(mapq);
        if (uint8_t* t = r->findTag("OC")) r->removeTag(t);
        appendOrThrow(r, "OC", 'Z', int(oldCigar.size() + 1), oldCigar.c_str());
        // OP appears only if the read moved, and holds the old position counted from 1: 999 is
        // written as 1000.
        if (r->pos != int32_t(read->pos)) {
          if (uint8_t* t = r->findTag("OP")) r->removeTag(t);
          const int32_t op = int32_t(read->pos) + 1;
          appendOrThrow(r, "OP", 'i', 4, &op);
        }
        // MD spells out the old alignment's differences, so it can't stay beside the new CIGAR.
        if (uint8_t* t = r->findTag("MD")) r->removeTag(t);
        if (uint8_t* t = r->findTag("NM")) {
          r->removeTag(t);
          // NM is replaced only where the read had one. Type C is a single unsigned byte, so 255
          // still fits and 256 needs the 4-byte form.
          if (nm >= 256) {
            appendOrThrow(r, "NM", 'i', 4, &nm);
          } else {
            const uint8_t v = uint8_t(nm);
            appendOrThrow(r, "NM", 'C', 1, &v);
          }
        }
      }
    } catch (...) {
      freeBamRecord(r);
      throw;
    }
    record = r;
  }
  BamRecord* out = record;
  if (take) record = nullptr;
  return out;
}

void AlignedRead::dump(FILE* out) const {
  // Positions print counted from 1, with -1 kept for a read that has none.
  const int32_t s = start != -1 ? start + 1 : (int32_t(read->pos) != -1 ? int32_t(read->pos) + 1 : -1);
  std::fprintf(out, "ns=%d mismatchScore=%d alignedScore=%d realignedMappingQual=%d\t", s, mismatchScore,
               alignedScore, mapq);
  std::fprintf(out, "%s\t", read->name);
  const char* b = read->getBases();
  for (int i = 0; i < read->len; ++i) std::fputc(b[i], out);
  std::fputc('\t', out);
  for (int i = 0; i < read->len; ++i) std::fputc(char(read->quals[i] + 33), out);
  std::fputc('\t', out);
  if (cigar.empty())
    printCigar(out, read->cigarCount, read->cigar);
  else
    printCigar(out, int(cigar.size()), cigar.data());
  std::fputc('\n', out);
}
