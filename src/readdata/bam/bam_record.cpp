/*
 * Reads, edits, compares, prints and checks BAM alignment records, whose variable part is one heap
 * block holding name, CIGAR, packed bases, qualities and aux fields in that order. The sections
 * are located from the length fields, so code that changes the layout sets the lengths before it
 * asks for a section, and keeps dataLen and auxLen in step with the bytes. Aux fields have no
 * index: lookups walk them from the front, each step sized by bamAuxValueSize. Growing the block
 * may move it, which makes earlier pointers into the record stale. The last functions copy,
 * release and compare the header's reference list.
 */
#include "readdata/bam/bam_record.h"
#include "base/le_bytes.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "base/error_format.h"
#include "base/strfmt.h"

const char kCigarLetters[] = "MIDNSHP=XB";
const char kBaseLetters[] = "=ACMGRSVTWYHKDBN";
// Indexed by the same 4-bit code as kBaseLetters. The codes are bit sets (A=1, C=2, G=4, T=8), so
// code 3, which is M for A or C, gives K for T or G.
const char kBaseComplements[] = "=TGKCYWBASRDMHVN";

namespace {

// auxClass groups aux types that can be compared with each other: 1 integers, 2 float, 3 double, 4
// character, 5 strings, and 0 for the rest, arrays included. A character outside the sixteen base
// letters, lower case included, gets code 0, the code of '='.
struct Tables {
  int8_t auxClass[128];
  int8_t cigarCode[128];
  uint8_t baseCode[256];
  uint8_t compCode[256];
  constexpr Tables() : auxClass(), cigarCode(), baseCode(), compCode() {
    for (int i = 0; i < 128; i++) cigarCode[i] = -1;
    for (const char* p = "cCsSiI"; *p; p++) auxClass[int(*p)] = 1;
    auxClass[int('f')] = 2;
    auxClass[int('d')] = 3;
    auxClass[int('A')] = 4;
    auxClass[int('Z')] = 5;
    auxClass[int('H')] = 5;
    const char* letters = "MIDNSHP=XB";
    for (int i = 0; i < 10; i++) cigarCode[int(letters[i])] = int8_t(i);
    const char* bases = "=ACMGRSVTWYHKDBN";
    const char* comps = "=TGKCYWBASRDMHVN";
    for (int i = 0; i < 16; i++) {
      baseCode[uint8_t(bases[i])] = uint8_t(i);
      // Maps a letter straight to the code of its complement: 'T' stands at index 1 of comps, so
      // compCode['T'] is 1, the code of A.
      compCode[uint8_t(comps[i])] = uint8_t(i);
    }
  }
};
// Built at compile time, so the tables are complete before any reader runs.
constexpr Tables kTables;

// The CIGAR follows the read name at any byte offset: load its words without
// assuming alignment.
inline uint32_t ldCigar(const uint32_t* c, int i) {
  uint32_t v;
  memcpy(&v, reinterpret_cast<const uint8_t*>(c) + 4 * size_t(i), 4);
  return v;
}

// Size of one element of a 'B' array. The -1 for other subtypes, 'd' among them, makes callers
// stop, since the next field can't be found without it.
int auxElemSize(uint8_t sub) {
  switch (sub) {
    case 'c': case 'C': case 'A': return 1;
    case 's': case 'S': return 2;
    case 'i': case 'I': case 'f': return 4;
    default: return -1;
  }
}

inline int sign(int64_t v) { return (v > 0) - (v < 0); }

}  // namespace

// Compile-time tables under their public names.
const int8_t (&bamAuxValueClass)[128] = kTables.auxClass;
const int8_t (&bamCigarCode)[128] = kTables.cigarCode;

// Gives the smallest bin that holds the whole half-open range [beg, end). After the decrement both
// ends are included positions, so a range ending on a window border stays in its window: [0,
// 16384) gives 4681, while [0, 16385) spans two 16 kb windows and gives 585. An unplaced read with
// beg -1 and end 0 gives 4680.
int bamRegionToBin(int64_t beg, int64_t end) {
  --end;
  if (beg >> 14 == end >> 14) return int(((1 << 15) - 1) / 7 + (beg >> 14));
  if (beg >> 17 == end >> 17) return int(((1 << 12) - 1) / 7 + (beg >> 17));
  if (beg >> 20 == end >> 20) return int(((1 << 9) - 1) / 7 + (beg >> 20));
  if (beg >> 23 == end >> 23) return int(((1 << 6) - 1) / 7 + (beg >> 23));
  if (beg >> 26 == end >> 26) return int(((1 << 3) - 1) / 7 + (beg >> 26));
  return 0;
}

// Counts the bytes after the type byte, or returns -1 if the value would run past `end` or can't
// be measured. An unknown type counts as size 0, so a walk goes on three bytes later; validate
// therefore checks types itself.
int64_t bamAuxValueSize(const uint8_t* type, const uint8_t* end) {
  const uint8_t* v = type + 1;
  if (type >= end) return -1;
  int64_t avail = end - v;
  int64_t size;
  uint8_t t = *type;
  // Signed and unsigned integers of one width have the same size, so one upper-case label serves
  // both.
  if (t >= 'a' && t <= 'z') t = uint8_t(t - 32);
  switch (t) {
    case 'A': case 'C': size = 1; break;
    case 'S': size = 2; break;
    case 'I': case 'F': size = 4; break;
    case 'D': size = 8; break;
    case 'Z': case 'H': {
      const void* nul = memchr(v, 0, size_t(avail < 0 ? 0 : avail));
      if (!nul) return -1;
      // The terminating null belongs to the value: "AB" takes 3 bytes.
      return static_cast<const uint8_t*>(nul) - v + 1;
    }
    case 'B': {
      if (avail < 5) return -1;
      int es = auxElemSize(v[0]);
      if (es < 0) return -1;
      int32_t n = int32_t(le::rd32(v + 1));
      if (n < 0) return -1;
      // One subtype byte and four count bytes come before the elements, so three 's' values take 5
      // + 6 = 11 bytes. The product is 64-bit because a large count times 4 would overflow 32 bits
      // before the range check.
      size = 5 + int64_t(n) * es;
      break;
    }
    default: size = 0; break;
  }
  return size <= avail ? size : -1;
}

// `c` must hold cigarCount words, as the count is taken from this record. The same holds for
// referenceLength, calcEnd and checkCigar.
int32_t BamRecord::queryLength(const uint32_t* c) const {
  int32_t n = 0;
  for (int i = 0; i < cigarCount; i++)
    if (cigarConsumesQuery(ldCigar(c, i))) n += int32_t(cigarLen(ldCigar(c, i)));
  return n;
}

int32_t BamRecord::referenceLength(const uint32_t* c) const {
  int32_t n = 0;
  for (int i = 0; i < cigarCount; i++)
    if (cigarConsumesRef(ldCigar(c, i))) n += int32_t(cigarLen(ldCigar(c, i)));
  return n;
}

// Returns the exclusive reference end. A back operation counts query bases, so the loop walks
// earlier operations backwards to learn how many reference positions those bases cover. With pos
// 100 and 10M3B5M the end goes 110, 107, 112. With 10M2D2M before a 3B, the three bases cover five
// positions, as the deletion lies between them.
int32_t BamRecord::calcEnd(const uint32_t* c) const {
  int64_t end = pos;
  for (int k = 0; k < cigarCount; k++) {
    uint32_t op = cigarOp(ldCigar(c, k)), len = cigarLen(ldCigar(c, k));
    if (op == BAM_CBACK) {
      // A back operation at the very end has nothing after it to place, so it doesn't move the
      // end.
      if (k == cigarCount - 1) break;
      int64_t u = 0, v = 0;
      bool stopped = false;
      for (int l = k - 1; l >= 0; l--) {
        uint32_t op1 = cigarOp(ldCigar(c, l)), len1 = cigarLen(ldCigar(c, l));
        if (cigarConsumesQuery(op1)) {
          if (u + len1 >= len) {
            if (cigarConsumesRef(op1)) v += len - u;
            stopped = true;
            break;
          }
          u += len1;
        }
        if (cigarConsumesRef(op1)) v += len1;
      }
      // When fewer query bases precede than the operation steps back over, the end restarts at
      // pos.
      end = stopped ? end - v : pos;
    } else if (cigarConsumesRef(op)) {
      end += len;
    }
  }
  return int32_t(end);
}

// Returns a bit set: 1 for an operation code above 9, 2 for a bad arrangement, 0 if neither was
// found. Bit 2 covers an empty or all-clip CIGAR, a query length other than seqLen, a deletion at
// an edge, beside a clip or after an indel, an insertion after an indel, an inner soft clip
// without a hard clip beside it, and an inner hard clip.
int BamRecord::checkCigar(const uint32_t* c) const {
  int n = cigarCount;
  if (n == 0) return 2;
  int r = 0;
  bool allClip = true;
  auto at = [&](int i) -> int { return i < 0 || i >= n ? -1 : int(cigarOp(ldCigar(c, i))); };
  for (int i = 0; i < n; i++) {
    int op = at(i), prev = at(i - 1), next = at(i + 1);
    if (op > 9) r |= 1;
    if (op != BAM_CSOFT_CLIP && op != BAM_CHARD_CLIP) allClip = false;
    bool fault = false;
    auto clip = [](int o) { return o == int(BAM_CSOFT_CLIP) || o == int(BAM_CHARD_CLIP); };
    auto indel = [](int o) { return o == int(BAM_CINS) || o == int(BAM_CDEL); };
    if (op == int(BAM_CDEL)) {
      fault = i == 0 || i == n - 1 || clip(prev) || clip(next) || indel(prev);
    } else if (op == int(BAM_CINS)) {
      fault = indel(prev);
    } else if (op == int(BAM_CSOFT_CLIP)) {
      fault = i != 0 && i != n - 1 && prev != int(BAM_CHARD_CLIP) && next != int(BAM_CHARD_CLIP);
    } else if (op == int(BAM_CHARD_CLIP)) {
      if (i != 0 && i != n - 1) r |= 2;
    }
    if (fault) {
      r |= 2;
      // The scan ends at the first such fault, so bit 1 then speaks only for the operations up to
      // this one.
      break;
    }
  }
  if (queryLength(c) != seqLen || allClip) r |= 2;
  return r;
}

// Returns the type byte of the first field with this name, the form that removeTag and the tagTo
// functions take. Null means that the tag is absent or that the walk met a value it couldn't
// measure.
uint8_t* BamRecord::findTag(const char tag[2]) const {
  if (!data) return nullptr;
  uint8_t* p = aux();
  uint8_t* end = data + dataLen;
  while (p + 3 <= end) {
    // The match is returned before its value is measured, so a non-null result doesn't say that
    // the value fits in the block.
    if (p[0] == uint8_t(tag[0]) && p[1] == uint8_t(tag[1])) return p + 2;
    int64_t sz = bamAuxValueSize(p + 2, end);
    if (sz < 0) break;
    p += 3 + sz;
  }
  return nullptr;
}

// Finds several tags in one walk and stops once all are found. out[i] belongs to tags[i] and gets
// the first matching field, or null.
void BamRecord::findTags(const char* const* tags, int n, uint8_t** out) const {
  int left = n;
  for (int i = 0; i < n; i++) out[i] = nullptr;
  if (!data) return;
  uint8_t* p = aux();
  uint8_t* end = data + dataLen;
  while (left > 0 && p + 3 <= end) {
    for (int i = 0; i < n; i++)
      if (!out[i] && p[0] == uint8_t(tags[i][0]) && p[1] == uint8_t(tags[i][1])) {
        out[i] = p + 2;
        left--;
      }
    int64_t sz = bamAuxValueSize(p + 2, end);
    if (sz < 0) break;
    p += 3 + sz;
  }
}

// Collects pointers to the first name byte of each field, two bytes before what findTag returns;
// formatTag and tagNameLess expect this form. A field whose value can't be measured is still
// listed, as the last one.
void BamRecord::listTags(std::vector<uint8_t*>& out) const {
  out.clear();
  if (!data) return;
  uint8_t* p = aux();
  uint8_t* end = data + dataLen;
  while (p + 3 <= end) {
    out.push_back(p);
    int64_t sz = bamAuxValueSize(p + 2, end);
    if (sz < 0) break;
    p += 3 + sz;
  }
}

// Grows the block to the next power of two, so 100 bytes give 128, and repeated appends seldom
// reallocate. The limit of 2^30 keeps the capacity within int32_t. On failure the record is
// unchanged; on success the block may have moved.
bool BamRecord::reserve(size_t size) {
  if (size <= size_t(dataCap) && data) return true;
  if (size > 0x40000000u) return false;
  size_t cap = 1;
  while (cap < size) cap <<= 1;
  uint8_t* nd = static_cast<uint8_t*>(realloc(data, cap));
  if (!nd) return false;
  data = nd;
  dataCap = int32_t(cap);
  return true;
}

// `len` counts value bytes, including the null of a string. `value` must not point into this
// record, because reserve may move the block before the copy. Returns the new value's address, or
// null with the record unchanged.
uint8_t* BamRecord::appendTag(const char tag[2], char type, int len, const void* value) {
  size_t need = size_t(dataLen) + 3 + size_t(len);
  if (!reserve(need)) return nullptr;
  uint8_t* p = data + dataLen;
  p[0] = uint8_t(tag[0]);
  p[1] = uint8_t(tag[1]);
  p[2] = uint8_t(type);
  if (len > 0) memcpy(p + 3, value, size_t(len));
  auxLen += 3 + len;
  dataLen += 3 + len;
  return p + 3;
}

void BamRecord::removeTag(uint8_t* typePtr) {
  if (!typePtr) return;
  uint8_t* field = typePtr - 2;
  uint8_t* end = data + dataLen;
  int64_t sz = bamAuxValueSize(typePtr, end);
  // A value that can't be measured hides where the next field starts, so everything up to the end
  // of the block goes with it: fieldLen becomes end - field.
  if (sz < 0) sz = end - typePtr - 1;
  int64_t fieldLen = 3 + sz;
  memmove(field, field + fieldLen, size_t(end - (field + fieldLen)));
  auxLen -= int32_t(fieldLen);
  dataLen -= int32_t(fieldLen);
}

// Removes the first PG field. The result serves only as a sign that one was removed: later fields
// have moved down, so the bytes at that address are no longer the PG value.
uint8_t* BamRecord::removePGTag() {
  uint8_t* p = findTag("PG");
  if (!p) return nullptr;
  removeTag(p);
  return p;
}

// Writes seqLen letters and no terminating null. With revComp, reads flagged as reverse are turned
// back to the strand they were sequenced on; others come out as stored.
void BamRecord::getBases(char* out, bool revComp) const {
  const uint8_t* s = seq();
  int n = seqLen;
  if (revComp && (flag & BAM_FREVERSE)) {
    for (int i = 0; i < n; i++) {
      // Even positions sit in the high half of a byte: the shift is 4 for i = 0 and 0 for i = 1.
      uint8_t code = (s[i >> 1] >> ((~i & 1) << 2)) & 0xf;
      out[n - 1 - i] = kBaseComplements[code];
    }
  } else {
    int i = 0;
    for (; i + 1 < n; i += 2) {
      uint8_t b = s[i >> 1];
      out[i] = kBaseLetters[b >> 4];
      out[i + 1] = kBaseLetters[b & 0xf];
    }
    if (i < n) out[i] = kBaseLetters[s[i >> 1] >> 4];
  }
}

// The bytes are cleared first because the codes are ORed in, and for an odd n this also leaves the
// unused last half at zero. "ACG" becomes 0x12 0x40; with reverse it is stored as CGT, 0x24 0x80.
static void encodeBases(uint8_t* s, int n, const char* bases, bool reverse) {
  memset(s, 0, size_t(n + 1) / 2);
  if (reverse) {
    for (int i = 0; i < n; i++)
      s[i >> 1] |= uint8_t(kTables.compCode[uint8_t(bases[n - 1 - i])] << ((~i & 1) << 2));
  } else {
    for (int i = 0; i < n; i++)
      s[i >> 1] |= uint8_t(kTables.baseCode[uint8_t(bases[i])] << ((~i & 1) << 2));
  }
}

// The inverse of getBases with the same revComp. seqLen must already be set, and `bases` must hold
// that many letters.
void BamRecord::setBases(const char* bases, bool revComp) {
  encodeBases(seq(), seqLen, bases, revComp && (flag & BAM_FREVERSE));
}

BamRecord* BamRecord::dup() const {
  BamRecord* r = static_cast<BamRecord*>(calloc(1, sizeof(BamRecord)));
  if (!r) return nullptr;
  // The fixed fields are the first 32 bytes. The block pointer and its capacity lie beyond them
  // and are set separately, so the copy gets its own block.
  memcpy(r, this, 32);
  r->auxLen = auxLen;
  r->dataLen = dataLen;
  // No spare room is allocated, so the first append to the copy reallocates.
  r->dataCap = dataLen;
  r->data = static_cast<uint8_t*>(malloc(size_t(dataLen > 0 ? dataLen : 1)));
  if (dataLen > 0) memcpy(r->data, data, size_t(dataLen));
  return r;
}

// Reuses this record's block when it is large enough. The 32-byte copy leaves data and dataCap
// alone, so both records keep owning their own blocks.
void BamRecord::copyFrom(const BamRecord* src) {
  if (src == this) return;
  if (dataCap < src->dataLen || !data) reserve(size_t(src->dataLen > 0 ? src->dataLen : 1));
  if (src->dataLen > 0) memcpy(data, src->data, size_t(src->dataLen));
  memcpy(this, src, 32);
  auxLen = src->auxLen;
  dataLen = src->dataLen;
}

// Builds a whole record from its parts; `end` serves only to compute the bin. A failure returns
// before any field is written. The inputs must not point into this record, since its block may
// move and is then overwritten.
int BamRecord::assign(const char* name, int nameLen, uint16_t flg, int32_t t, int32_t p, int32_t end,
                      uint8_t mq, int nCigar, const uint32_t* cig, int32_t mt, int32_t mp,
                      int32_t isz, int nSeq, const char* bases, const uint8_t* quals, int nAux,
                      const uint8_t* auxData) {
  // The name length with its null is kept in one byte, hence 254, and the CIGAR count in 16 bits.
  if (nameLen < 0 || nameLen > 254 || nCigar < 0 || nCigar > 0xffff || nSeq < 0 || nAux < 0)
    return -1;
  // Name "r1", one operation, 5 bases and no aux data need 3 + 4 + 3 + 5 = 15 bytes.
  size_t need = size_t(nameLen) + 1 + 4 * size_t(nCigar) + (size_t(nSeq) + 1) / 2 + size_t(nSeq) +
                size_t(nAux);
  if (!reserve(need)) return -1;
  tid = t;
  pos = p;
  bin = uint16_t(bamRegionToBin(p, end));
  mapq = mq;
  qnameLen = uint8_t(nameLen + 1);
  flag = flg;
  cigarCount = uint16_t(nCigar);
  seqLen = nSeq;
  mtid = mt;
  mpos = mp;
  isize = isz;
  auxLen = nAux;
  dataLen = int32_t(need);
  // From here on the sections are found through the lengths just stored, so this copying can't
  // move above those assignments.
  memcpy(data, name, size_t(nameLen));
  data[nameLen] = 0;
  if (nCigar) memcpy(cigar(), cig, 4 * size_t(nCigar));
  encodeBases(seq(), nSeq, bases, false);
  // A first quality of 0xff marks absent qualities, which dump prints as "*".
  if (quals) memcpy(qual(), quals, size_t(nSeq));
  else memset(qual(), 0xff, size_t(nSeq));
  if (nAux) memcpy(aux(), auxData, size_t(nAux));
  return 0;
}

static inline void swap2(uint8_t* p) { std::swap(p[0], p[1]); }
static inline void swap4(uint8_t* p) { std::swap(p[0], p[3]); std::swap(p[1], p[2]); }
static inline void swap8(uint8_t* p) {
  for (int i = 0; i < 4; i++) std::swap(p[i], p[7 - i]);
}

// Swaps the CIGAR words and aux numbers of the block `d`, while this record supplies the lengths,
// which must already be in native order. Names, bases and qualities are single bytes and stay. At
// a truncated or unmeasurable value it returns, leaving the rest unswapped.
void BamRecord::swapEndian(int len, uint8_t* d) const {
  size_t cigOff = qnameLen;
  size_t auxOff = cigOff + 4 * size_t(cigarCount) + (size_t(seqLen) + 1) / 2 + size_t(seqLen);
  if (size_t(len) < cigOff + 4 * size_t(cigarCount)) return;
  for (int i = 0; i < cigarCount; i++) swap4(d + cigOff + 4 * i);
  uint8_t* p = d + auxOff;
  uint8_t* end = d + len;
  while (p + 3 <= end) {
    uint8_t type = p[2];
    uint8_t* v = p + 3;
    switch (type) {
      case 's': case 'S': if (v + 2 > end) return; swap2(v); v += 2; break;
      case 'i': case 'I': case 'f': if (v + 4 > end) return; swap4(v); v += 4; break;
      case 'd': if (v + 8 > end) return; swap8(v); v += 8; break;
      case 'A': case 'c': case 'C': v += 1; break;
      case 'Z': case 'H': {
        uint8_t* nul = static_cast<uint8_t*>(memchr(v, 0, size_t(end - v)));
        if (!nul) return;
        v = nul + 1;
        break;
      }
      case 'B': {
        if (v + 5 > end) return;
        uint8_t sub = v[0];
        int es = auxElemSize(sub);
        if (es < 0) return;
        // The same routine converts in both directions, so the count may be in
        // either byte order: take the reading that fits in the block (the
        // swapped one when both do).
        int64_t room = end - (v + 5);
        int64_t before = int32_t(le::rd32(v + 1));
        swap4(v + 1);
        int64_t n = int32_t(le::rd32(v + 1));
        // A count of 3 that was little-endian already swaps to 50331648, which overruns a small
        // block, so the first reading is used.
        if (n < 0 || n * es > room) n = before;
        if (n < 0 || n * es > room) return;
        v += 5;
        for (int64_t k = 0; k < n; k++, v += es) {
          if (es == 2) swap2(v);
          else if (es == 4) swap4(v);
        }
        break;
      }
      default: break;
    }
    p = v;
  }
}

// Rewrites the record without back operations by laying overlapping stretches of the query on top
// of each other. 10M3B5M with 15 bases becomes 12M with 12 bases. If the CIGAR can't be resolved,
// the read is flagged unmapped and -1 returned, with everything else as it was; a failed
// allocation also gives -1 but leaves the flag alone.
int BamRecord::removeBackOps() {
  if ((flag & BAM_FUNMAP) || cigarCount == 0) return 0;
  const uint32_t* c = cigar();
  if (cigarOp(ldCigar(c, 0)) == BAM_CBACK) {
    flag |= BAM_FUNMAP;
    return -1;
  }
  bool hasBack = false;
  for (int i = 0; i < cigarCount; i++) hasBack |= cigarOp(ldCigar(c, i)) == BAM_CBACK;
  if (!hasBack) return 0;

  std::vector<uint32_t> ops;  // (len << 4 | op)
  std::vector<uint8_t> bases, quals;
  const uint8_t* q = qual();
  int qi = 0;       // position in the original query
  size_t wpos = 0;  // next output base position (may lie inside already written bases)
  for (int k = 0; k < cigarCount; k++) {
    uint32_t op = cigarOp(ldCigar(c, k)), len = cigarLen(ldCigar(c, k));
    if (op == BAM_CBACK) {
      if (k == cigarCount - 1) break;
      // Stepping back past the first output base leaves no place for the bases that follow.
      if (len > wpos) {
        flag |= BAM_FUNMAP;
        return -1;
      }
      // The overlapped bases are taken off the operations already emitted, last first, because the
      // next operation will count them again. For 3B after 10M this leaves 7M and wpos 7.
      uint32_t left = len;
      for (size_t j = ops.size(); j-- > 0 && left > 0;) {
        if (!cigarConsumesQuery(ops[j])) continue;
        uint32_t l = cigarLen(ops[j]);
        uint32_t take = std::min(l, left);
        ops[j] = ((l - take) << 4) | cigarOp(ops[j]);
        left -= take;
      }
      wpos -= len;
      continue;
    }
    ops.push_back(ldCigar(c, k));
    if (!cigarConsumesQuery(op)) continue;
    if (qi + int(len) > seqLen) {
      flag |= BAM_FUNMAP;
      return -1;
    }
    for (uint32_t j = 0; j < len; j++, qi++, wpos++) {
      uint8_t b = baseCode(qi), bq = q[qi];
      if (wpos < bases.size()) {
        uint8_t& ob = bases[wpos];
        uint8_t& oq = quals[wpos];
        // Where two readings overlap, agreement keeps the higher quality. On disagreement the
        // better base wins with the difference: A at 30 against C at 20 leaves A at 10, and C at
        // 35 would give C at 5. Equal qualities keep the earlier base at quality 0.
        if (ob == b) {
          oq = std::max(oq, bq);
        } else if (bq > oq) {
          ob = b;
          oq = uint8_t(bq - oq);
        } else {
          oq = uint8_t(oq - bq);
        }
      } else {
        bases.push_back(b);
        quals.push_back(bq);
      }
    }
  }
  // Merge neighbours of one kind, drop empty operations.
  std::vector<uint32_t> merged;
  // The length sits above the low four bits, so adding a word without its operation bits adds just
  // its length: 7M and 5M become 12M.
  for (uint32_t w : ops) {
    if (cigarLen(w) == 0) continue;
    if (!merged.empty() && cigarOp(merged.back()) == cigarOp(w))
      merged.back() += w & ~0xfu;
    else
      merged.push_back(w);
  }
  int newSeq = int(bases.size());
  // Aux data is set aside before the counts change, because aux() then points to its new place and
  // the sections before it are rewritten. `c` and `q` are not used after reserve, which may move
  // the block.
  std::vector<uint8_t> auxCopy(aux(), aux() + auxLen);
  size_t need = qnameLen + 4 * merged.size() + size_t(newSeq + 1) / 2 + size_t(newSeq) + auxCopy.size();
  if (!reserve(need)) return -1;
  cigarCount = uint16_t(merged.size());
  seqLen = newSeq;
  if (!merged.empty()) memcpy(cigar(), merged.data(), 4 * merged.size());
  uint8_t* s = seq();
  memset(s, 0, size_t(newSeq + 1) / 2);
  for (int i = 0; i < newSeq; i++) s[i >> 1] |= uint8_t(bases[i] << ((~i & 1) << 2));
  if (newSeq) memcpy(qual(), quals.data(), size_t(newSeq));
  if (!auxCopy.empty()) memcpy(aux(), auxCopy.data(), auxCopy.size());
  dataLen = int32_t(need);
  return 0;
}

// Sort order of the fixed fields and the name. Reference ids compare as unsigned, so reads with
// tid -1 come last. Strand is decided before the masked flag comparison, so ignoreMask can't
// switch it off. The same mask carries kIgnoreIsize, which skips the insert size.
int BamRecord::compareCore(const BamRecord* o, bool skipTid, uint32_t ignoreMask) const {
  if (!skipTid && tid != o->tid) return uint32_t(tid) > uint32_t(o->tid) ? 1 : -1;
  if (pos != o->pos) return int(uint32_t(pos) - uint32_t(o->pos));
  bool r1 = flag & BAM_FREVERSE, r2 = o->flag & BAM_FREVERSE;
  if (r1 != r2) return r1 ? 1 : -1;
  int c = strcmp(qname(), o->qname());
  if (c) return c;
  int f1 = flag & ~ignoreMask, f2 = o->flag & ~ignoreMask;
  if (f1 != f2) return f1 - f2;
  if (mapq != o->mapq) return int(mapq) - int(o->mapq);
  if (mtid != o->mtid) return uint32_t(mtid) > uint32_t(o->mtid) ? 1 : -1;
  if (mpos != o->mpos) return int(uint32_t(mpos) - uint32_t(o->mpos));
  if (!(ignoreMask & kIgnoreIsize) && isize != o->isize) return int(uint32_t(isize) - uint32_t(o->isize));
  return int(bin) - int(o->bin);
}

// Takes pointers to type bytes. Types are compared by class, so a 'c' of 5 equals an 'i' of 5.
// Characters, strings and integers are compared by value; within the other classes two fields
// count as equal.
static int compareValues(const uint8_t* a, const uint8_t* b) {
  int ca = a[0] < 128 ? bamAuxValueClass[a[0]] : 0;
  int cb = b[0] < 128 ? bamAuxValueClass[b[0]] : 0;
  if (ca != cb) return ca - cb;
  switch (ca) {
    case 4: return int(a[1]) - int(b[1]);
    case 5: return strcmp(reinterpret_cast<const char*>(a + 1), reinterpret_cast<const char*>(b + 1));
    case 1: return sign(int64_t(tagToInt(a)) - int64_t(tagToInt(b)));
    default: return 0;
  }
}

// Level 0 compares the core, level 1 adds CIGAR, bases and qualities, and levels 2 and 3 add the
// listed tags. Level 4 adds all fields in any order, less the listed ones. Other levels, and 2 or
// 3 without a list, compare raw aux bytes. coreResult gets the core's outcome even when a later
// step decides.
int BamRecord::compare(const BamRecord* o, int level, const std::vector<const char*>* tags,
                       int* coreResult, bool skipTid, uint32_t ignoreMask) const {
  int r = compareCore(o, skipTid, ignoreMask);
  if (coreResult) *coreResult = r;
  if (r != 0 || level <= 0) return r;
  int64_t l1 = 4 * int64_t(cigarCount) + (seqLen + 1) / 2 + seqLen;
  int64_t l2 = 4 * int64_t(o->cigarCount) + (o->seqLen + 1) / 2 + o->seqLen;
  // Equal lengths are needed first, as memcmp reads l1 bytes from both records.
  if (l1 != l2) return sign(l1 - l2);
  r = memcmp(cigar(), o->cigar(), size_t(l1));
  if (r != 0 || level == 1) return r;
  if ((level == 2 || level == 3) && tags) {
    for (const char* t : *tags) {
      uint8_t* a = findTag(t);
      uint8_t* b = o->findTag(t);
      // BI and BD are expected to hold a byte per base. findTag doesn't measure its match, so the
      // extent is checked here before the values are read.
      bool qualTag = (t[0] == 'B' && (t[1] == 'I' || t[1] == 'D'));
      if (qualTag && a && a + 1 + seqLen > data + dataLen)
        throw std::runtime_error(qv::format(
            ERRFMT("Corrupted aux data for tag %s in the first bam file, read name %s\n"), t, qname()));
      if (qualTag && b && b + 1 + o->seqLen > o->data + o->dataLen)
        throw std::runtime_error(qv::format(
            ERRFMT("Corrupted aux data for tag %s in the second bam file, read name %s\n"), t,
            o->qname()));
      if (a && !b) return 1;
      if (!a && b) return -1;
      if (!a && !b) continue;
      r = compareValues(a, b);
      if (r) return r;
    }
    return 0;
  }
  if (level == 4) {
    // Here `tags` names what to leave out, the reverse of levels 2 and 3, and drops the first
    // field of each name. Sorting the pointers makes field order irrelevant without touching the
    // records.
    std::vector<uint8_t*> la, lb;
    listTags(la);
    o->listTags(lb);
    if (tags) {
      for (const char* t : *tags) {
        for (auto* l : {&la, &lb}) {
          for (size_t i = 0; i < l->size(); i++) {
            if ((*l)[i][0] == uint8_t(t[0]) && (*l)[i][1] == uint8_t(t[1])) {
              l->erase(l->begin() + long(i));
              break;
            }
          }
        }
      }
    }
    if (la.size() != lb.size()) return int(la.size()) - int(lb.size());
    std::sort(la.begin(), la.end(), tagNameLess);
    std::sort(lb.begin(), lb.end(), tagNameLess);
    for (size_t i = 0; i < la.size(); i++) {
      if (la[i][0] != lb[i][0]) return int(la[i][0]) - int(lb[i][0]);
      if (la[i][1] != lb[i][1]) return int(la[i][1]) - int(lb[i][1]);
      r = compareValues(la[i] + 2, lb[i] + 2);
      if (r) return r;
    }
    return 0;
  }
  if (auxLen != o->auxLen) return auxLen - o->auxLen;
  return memcmp(aux(), o->aux(), size_t(auxLen));
}

// A read without a CIGAR counts as one base long.
int32_t BamRecord::insertSizeTo(const BamRecord* m) const {
  int32_t e1 = cigarCount ? calcEnd(cigar()) : pos + 1;
  int32_t e2 = m->cigarCount ? m->calcEnd(m->cigar()) : m->pos + 1;
  return calcInsertSize(tid, flag, pos, e1, m->tid, m->flag, m->pos, e2);
}

size_t BamRecord::dumpSize() const {
  // Numbers and separators, CIGAR text, bases and qualities, then a bound for
  // the aux text: each field at most its bytes plus a printed double.
  return 512 + 2 * 256 + qnameLen + 16 * size_t(cigarCount) + 2 * size_t(seqLen) +
         size_t(auxLen) + (size_t(auxLen) / 4 + 1) * 340;
}

// `out` must have room for dumpSize() bytes. Mode 0 or less gives a short line, 1 the main
// columns, and 2 or more adds aux fields. Returns the length without the null. Positions print
// 1-based, so an unset -1 shows as 0.
int BamRecord::dump(char* out, int mode, char* const* names, int count) const {
  // 64-bit: a position at the top of the 32-bit range plus one must not wrap.
  const int64_t end = cigarCount ? int64_t(calcEnd(cigar())) : int64_t(pos) + 1;
  char* p = out;
  if (mode <= 0) {
    p += sprintf(p, "%s %lld %lld %d %s %d %s %lld %d", targetName(names, count, tid),
                 (long long)pos + 1, (long long)end + 1, flag, qname(), mapq,
                 targetName(names, count, mtid), (long long)mpos + 1, isize);
    return int(p - out);
  }
  p += sprintf(p, "%s\t%d\t%s\t%lld\t%d\t", qname(), flag, targetName(names, count, tid),
               (long long)pos + 1, mapq);
  if (cigarCount == 0) {
    *p++ = '*';
  } else {
    const uint32_t* c = cigar();
    for (int i = 0; i < cigarCount; i++)
      p += sprintf(p, "%d%c", int(cigarLen(ldCigar(c, i))), cigarOp(ldCigar(c, i)) < 10 ? kCigarLetters[cigarOp(ldCigar(c, i))] : '?');
  }
  *p++ = '\t';
  // A mate without a contig prints as "*" even when this read has none either.
  const char* mname = mtid < 0 ? "*" : mtid == tid ? "=" : targetName(names, count, mtid);
  p += sprintf(p, "%s\t%lld\t%d\t", mname, (long long)mpos + 1, isize);
  if (seqLen == 0) {
    *p++ = '*';
  } else {
    // getBases writes no terminator, so the next column simply continues after seqLen letters.
    getBases(p, false);
    p += seqLen;
  }
  *p++ = '\t';
  const uint8_t* q = qual();
  if (seqLen == 0 || q[0] == 0xff) {
    *p++ = '*';
  } else {
    for (int i = 0; i < seqLen; i++) *p++ = char(q[i] + 33);
  }
  *p = 0;
  if (mode >= 2) {
    std::vector<uint8_t*> fields;
    listTags(fields);
    for (uint8_t* f : fields) {
      *p++ = '\t';
      p += formatTagUnbounded(p, f);
    }
    // A stored bin that differs from the one computed from the alignment is appended with a "(!)"
    // mark.
    int want = bamRegionToBin(pos, end);
    if (want != bin) p += sprintf(p, "\tbin=%u(!)", unsigned(bin));
  }
  *p = 0;
  return int(p - out);
}

int BamRecord::dumpHeaderLine(char* out, int mode) {
  const char* s = mode <= 0 ? "#tid pos end flag qname qual mtid mpos isize"
                            : "#qname flag tid pos qual cigar mtid mpos isize bases quals";
  strcpy(out, s);
  return int(strlen(s));
}

// Returns null or the reason for refusal. Sums are 64-bit, since a few long operations can pass 32
// bits. Code 9, the back operation, is refused here although checkCigar accepts it. A record
// without stored bases skips the query length test.
const char* BamRecord::cigarProblem() const {
  int64_t refLen = 0, queryLen = 0;
  const uint32_t* ops = cigar();
  for (int i = 0; i < cigarCount; i++) {
    const uint32_t c = ldCigar(ops, i);
    // Operations 0-8 are "MIDNSHP=X"; bit k of these masks says whether op k
    // consumes the reference (M D N = X) or the query (M I S = X).
    const uint32_t op = c & 0xf;
    if (op > 8) return "invalid CIGAR operation";
    refLen += (0x18d >> op & 1) * int64_t(c >> 4);
    queryLen += (0x193 >> op & 1) * int64_t(c >> 4);
  }
  // This bound keeps the exclusive end within the int32_t that calcEnd returns.
  if (int64_t(pos) + refLen > INT32_MAX) return "alignment end out of range";
  if (cigarCount > 0 && seqLen > 0 && queryLen != seqLen) return "CIGAR and sequence lengths differ";
  return nullptr;
}

// Returns null or the first problem found. The order matters: each check relies on the ones before
// it, so the name is searched only once its length is known to fit, and aux fields are walked only
// from a known offset.
const char* BamRecord::validate() const {
  if (dataLen < 0 || (dataLen > 0 && !data)) return "bad data length";
  if (qnameLen == 0 || dataLen < qnameLen) return "read name outside the record";
  const void* nul = memchr(data, 0, qnameLen);
  // The first null must be the last name byte, which rules out both a missing terminator and a
  // null inside the name.
  if (nul != data + qnameLen - 1) return "read name not terminated";
  if (seqLen < 0) return "negative sequence length";
  int64_t fixed = int64_t(qnameLen) + 4 * int64_t(cigarCount) + (int64_t(seqLen) + 1) / 2 + seqLen;
  if (fixed > dataLen) return "CIGAR or sequence outside the record";
  if (auxLen != dataLen - fixed) return "bad aux length";
  // Ends computed from a position near the top of the 32-bit range would
  // wrap; the format cannot index such positions anyway.
  if (pos < -1 || mpos < -1 || pos > INT32_MAX - 1 || mpos > INT32_MAX - 1) return "position out of range";
  if (const char* why = cigarProblem()) return why;
  const uint8_t* p = data + fixed;
  const uint8_t* end = data + dataLen;
  while (p < end) {
    if (end - p < 3) return "truncated aux field";
    // bamAuxValueSize folds case and gives unknown types size 0, so the exact letters have to be
    // tested here.
    switch (p[2]) {
      case 'A': case 'c': case 'C': case 's': case 'S': case 'i': case 'I': case 'f': case 'd':
      case 'Z': case 'H': case 'B': break;
      default: return "unknown aux type";
    }
    int64_t sz = bamAuxValueSize(p + 2, end);
    if (sz < 0) return "aux value outside the record";
    p += 3 + sz;
  }
  return nullptr;
}

// Returns 0 for null and for non-integer types, so 0 doesn't prove that the tag exists. An 'I'
// value of 2^31 or more comes back negative.
int32_t tagToInt(const uint8_t* v) {
  if (!v) return 0;
  switch (v[0]) {
    case 'c': return int8_t(v[1]);
    case 'C': return v[1];
    case 's': return int16_t(le::rd16(v + 1));
    case 'S': return le::rd16(v + 1);
    case 'i': case 'I': return int32_t(le::rd32(v + 1));
    default: return 0;
  }
}

char tagToChar(const uint8_t* v) { return v && v[0] == 'A' ? char(v[1]) : 0; }

// The string lies inside the record's block, so it is good only until that block is moved or
// edited.
const char* tagToString(const uint8_t* v) {
  return v && (v[0] == 'Z' || v[0] == 'H') ? reinterpret_cast<const char*>(v + 1) : nullptr;
}

// Accepts just 'f'; a 'd' field gives 0 here and needs tagToDouble. The value may lie at any byte
// offset, hence memcpy.
double tagToFloat(const uint8_t* v) {
  if (!v || v[0] != 'f') return 0;
  float f;
  memcpy(&f, v + 1, 4);
  return f;
}

double tagToDouble(const uint8_t* v) {
  if (!v || v[0] != 'd') return 0;
  double d;
  memcpy(&d, v + 1, 8);
  return d;
}

// One switch serves both printers; `out` is a printf-like call already bound to its buffer. All
// integer types print as 'i', the one integer type of SAM text, and arrays print "-" in place of
// their elements. An unknown type returns -1 and writes nothing.
template <class Out>
static int formatField(const uint8_t* f, Out out) {
  char t0 = char(f[0]), t1 = char(f[1]), type = char(f[2]);
  const uint8_t* v = f + 2;
  switch (type) {
    case 'A': return out("%c%c:%c:%c", t0, t1, type, tagToChar(v));
    case 'c': case 'C': case 's': case 'S': case 'i': case 'I':
      return out("%c%c:i:%d", t0, t1, tagToInt(v));
    case 'f': return out("%c%c:%c:%f", t0, t1, type, tagToFloat(v));
    case 'd': return out("%c%c:%c:%lf", t0, t1, type, tagToDouble(v));
    case 'Z': case 'H': return out("%c%c:%c:%s", t0, t1, type, tagToString(v));
    case 'B': return out("%c%c:%c:-", t0, t1, type);
    default: return -1;
  }
}

// `field` points to the tag name, as listTags gives it. Like snprintf, it returns the full length
// even when the text was cut to fit.
int formatTag(char* buf, size_t size, const uint8_t* field) {
  int n = formatField(field, [&](const char* fmt, auto... a) { return snprintf(buf, size, fmt, a...); });
  if (n < 0) {
    if (size) buf[0] = 0;
    return 0;
  }
  return n;
}

// Has no limit on what it writes, so the caller must provide the room; dump relies on dumpSize for
// it.
int formatTagUnbounded(char* buf, const uint8_t* field) {
  int n = formatField(field, [&](const char* fmt, auto... a) { return sprintf(buf, fmt, a...); });
  if (n < 0) {
    buf[0] = 0;
    return 0;
  }
  return n;
}

// Copies each read's own unmapped and strand bits into the other's mate bits: a first flag of 4
// sets 8 in the second. The bits read are not among those written, so the order of the four calls
// doesn't matter.
void syncMateFlags(uint16_t* f1, uint16_t* f2) {
  auto set = [](uint16_t* f, uint16_t bit, bool on) {
    if (bool(*f & bit) != on) *f = on ? uint16_t(*f | bit) : uint16_t(*f & ~bit);
  };
  set(f2, BAM_FMUNMAP, *f1 & BAM_FUNMAP);
  set(f1, BAM_FMUNMAP, *f2 & BAM_FUNMAP);
  set(f2, BAM_FMREVERSE, *f1 & BAM_FREVERSE);
  set(f1, BAM_FMREVERSE, *f2 & BAM_FREVERSE);
}

// Measures between the reads' 5' ends, counting both. A reverse read's 5' end is its last base,
// one before the exclusive end. Forward at 100 and reverse at 250 to 300 give 299 - 100 + 1 = 200,
// and -200 with the reads swapped. Unmapped reads, different references or equal ends give 0.
int32_t calcInsertSize(int32_t tid1, uint16_t flag1, int32_t pos1, int32_t end1, int32_t tid2,
                       uint16_t flag2, int32_t pos2, int32_t end2) {
  if ((flag1 & BAM_FUNMAP) || (flag2 & BAM_FUNMAP) || tid1 != tid2) return 0;
  int64_t p1 = (flag1 & BAM_FREVERSE) ? int64_t(end1) - 1 : pos1;
  int64_t p2 = (flag2 & BAM_FREVERSE) ? int64_t(end2) - 1 : pos2;
  if (p2 > p1) return int32_t(p2 - p1 + 1);
  if (p2 < p1) return int32_t(p2 - p1 - 1);
  return 0;
}

bool tagNameLess(const uint8_t* a, const uint8_t* b) {
  return a[0] != b[0] ? a[0] < b[0] : a[1] < b[1];
}

// The result is either a literal or one of the caller's strings, so it must not be freed.
const char* targetName(char* const* names, int count, int tid) {
  if (tid < 0) return "*";
  if (tid >= count || !names) return "INVALID_TID";
  return names[tid];
}

BamHeader* BamHeader::dup(const BamHeader* h) {
  if (!h) return nullptr;
  // Fields not set below stay zero.
  BamHeader* r = static_cast<BamHeader*>(calloc(1, sizeof(BamHeader)));
  r->targetCount = h->targetCount;
  if (h->targetNames) {
    // The extra slot keeps the array non-null for a header with no references, a state that
    // compare tells apart from having no name table.
    r->targetNames = static_cast<char**>(calloc(size_t(h->targetCount) + 1, sizeof(char*)));
    for (int i = 0; i < h->targetCount; i++)
      r->targetNames[i] = h->targetNames[i] ? strdup(h->targetNames[i]) : nullptr;
  }
  if (h->targetLengths) {
    r->targetLengths = static_cast<uint32_t*>(calloc(size_t(h->targetCount) + 1, sizeof(uint32_t)));
    memcpy(r->targetLengths, h->targetLengths, size_t(h->targetCount) * sizeof(uint32_t));
  }
  r->textLen = h->textLen;
  r->reserved4 = h->reserved4;
  r->text = h->text ? strdup(h->text) : nullptr;
  return r;
}

// Frees what the header owns but not the header itself. The cleared pointers make a second call
// harmless.
void BamHeader::destroy(BamHeader* h) {
  if (!h) return;
  if (h->targetNames)
    for (int i = 0; i < h->targetCount; i++) free(h->targetNames[i]);
  free(h->targetNames);
  free(h->targetLengths);
  free(h->text);
  h->targetNames = nullptr;
  h->targetLengths = nullptr;
  h->text = nullptr;
}

// Compares the reference lists in index order, length before name; the header text plays no part.
// A header without a name table sorts before one that has it, and two without are equal.
int BamHeader::compare(const BamHeader* a, const BamHeader* b) {
  if (!a->targetNames || !b->targetNames) {
    if (!a->targetNames && !b->targetNames) return 0;
    return a->targetNames ? 1 : -1;
  }
  if (a->targetCount != b->targetCount) return a->targetCount - b->targetCount;
  for (int i = 0; i < a->targetCount; i++) {
    if (a->targetLengths[i] != b->targetLengths[i])
      return a->targetLengths[i] > b->targetLengths[i] ? 1 : -1;
    int c = strcmp(a->targetNames[i], b->targetNames[i]);
    if (c) return c;
  }
  return 0;
}
