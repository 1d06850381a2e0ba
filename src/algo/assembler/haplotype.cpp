/*
 * Turns a haplotype's CIGAR into the events where it differs from the reference haplotype, and
 * keeps the distinct haplotypes of a region as owned copies. getEvents walks the CIGAR with one
 * position in each sequence and fills events that point back into the haplotype, from which
 * allele() later cuts the text, so the haplotype must outlive its events. AssemblyResultSet holds
 * the same copies in a set, for the duplicate test, and in a vector, for insertion order and
 * deletion. compareHaplotypes is a separate order that also looks at isRef and score.
 */
#include "algo/assembler/haplotype.h"

#include <array>
#include <climits>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "algo/assembler/cigar_utils.h"

namespace {

// Entries start at 4 and only the eight letters are lowered, so a test for values up to 3 accepts
// A, C, G and T in either case and refuses N and the rest.
constexpr std::array<int32_t, 256> makeBaseIndexTable() {
  std::array<int32_t, 256> t{};
  for (auto& v : t) v = 4;
  t['A'] = t['a'] = 0;
  t['C'] = t['c'] = 1;
  t['G'] = t['g'] = 2;
  t['T'] = t['t'] = 3;
  return t;
}
constexpr std::array<int32_t, 256> kBaseIndex = makeBaseIndexTable();

// The score in millionths, truncated toward zero; out-of-range scores clamp
// instead of overflowing the conversion.
int32_t scoreMillionths(double s) {
  const double v = s * 1000000.0;
  // NaN fails both range tests below and must not reach the integer conversion, so it is caught
  // first.
  if (std::isnan(v)) return 0;
  if (v >= double(INT32_MAX)) return INT32_MAX;
  if (v <= double(INT32_MIN)) return INT32_MIN;
  return int32_t(v);
}

[[noreturn]] void cigarMismatch(const Haplotype& h, const Haplotype& ref) {
  throw std::runtime_error("cigar " + formatCigar(h.cigar) + " does not fit haplotype of length " +
                           std::to_string(h.len) + " at " + h.loc.toString() + " against reference haplotype " +
                           ref.loc.toString());
}

bool allRegular(const char* s, int64_t n) {
  for (int64_t i = 0; i < n; ++i)
    if (!isRegularBase(s[i])) return false;
  return true;
}

}  // namespace

const int32_t baseIndexTable[256] = {
#define QV_ROW(i) kBaseIndex[i], kBaseIndex[i + 1], kBaseIndex[i + 2], kBaseIndex[i + 3], \
                  kBaseIndex[i + 4], kBaseIndex[i + 5], kBaseIndex[i + 6], kBaseIndex[i + 7]
    QV_ROW(0),   QV_ROW(8),   QV_ROW(16),  QV_ROW(24),  QV_ROW(32),  QV_ROW(40),  QV_ROW(48),  QV_ROW(56),
    QV_ROW(64),  QV_ROW(72),  QV_ROW(80),  QV_ROW(88),  QV_ROW(96),  QV_ROW(104), QV_ROW(112), QV_ROW(120),
    QV_ROW(128), QV_ROW(136), QV_ROW(144), QV_ROW(152), QV_ROW(160), QV_ROW(168), QV_ROW(176), QV_ROW(184),
    QV_ROW(192), QV_ROW(200), QV_ROW(208), QV_ROW(216), QV_ROW(224), QV_ROW(232), QV_ROW(240), QV_ROW(248),
#undef QV_ROW
};

std::string GenomeLoc::toString() const {
  if (!contig || !*contig) return "unmapped";
  char buf[64];
  std::snprintf(buf, sizeof buf, ":%d-%d", start, stop);
  return std::string(contig) + buf;
}

int64_t Cigar::getReadLength() const {
  int64_t n = 0;
  for (uint32_t w : ops_)
    if (consumesQuery(opOf(w))) n += lengthOf(w);
  return n;
}

int64_t Cigar::getReferenceLength() const {
  int64_t n = 0;
  for (uint32_t w : ops_)
    if (consumesReference(opOf(w))) n += lengthOf(w);
  return n;
}

std::string Event::allele() const {
  if (!haplotype || length <= 0) return std::string();
  return std::string(haplotype->bases + offset, size_t(length));
}

Haplotype::~Haplotype() {
  if (ownsBases && bases) delete[] bases;
}

void Haplotype::getEvents(const Haplotype& ref, std::vector<Event>& out) const {
  const int64_t R = ref.loc.start;
  const int64_t refLen = int64_t(ref.len), hapLen = int64_t(len);
  // With loc.start 120 and R 100 the walk starts at r = 20. From here r indexes ref.bases and h
  // indexes bases.
  int64_t r = int64_t(loc.start) - R;
  int64_t h = 0;
  if (r < 0 || r > refLen) cigarMismatch(*this, ref);
  const int n = cigar.numCigarElements();
  auto emit = [&](int32_t type, int64_t start, int64_t stop, int64_t offset, int64_t length) {
    Event e;
    e.type = type;
    e.loc.contigIndex = ref.loc.contigIndex;
    e.loc.contig = ref.loc.contig;
    e.loc.start = int32_t(start);
    e.loc.stop = int32_t(stop);
    e.haplotype = this;
    e.offset = int32_t(offset);
    e.length = int32_t(length);
    out.push_back(e);
  };
  const char* rb = ref.bases;
  const char* hb = bases;
  for (int k = 0; k < n; ++k) {
    const uint32_t op = cigar.op(k);
    const int64_t L = cigar.length(k);
    // A negative length would move r and h backwards and slip under the upper-bound checks below.
    if (L < 0) cigarMismatch(*this, ref);
    switch (op) {
      case kCigarM:
      case kCigarEq:
      case kCigarX:
        if (r + L > refLen || h + L > hapLen) cigarMismatch(*this, ref);
        for (int64_t i = 0; i < L; ++i)
          if (rb[r + i] != hb[h + i] && isRegularBase(rb[r + i]) && isRegularBase(hb[h + i]))
            emit(Event::kSNP, R + r + i, R + r + i + 1, h + i, 1);
        r += L;
        h += L;
        break;
      case kCigarI:
        if (h + L > hapLen) cigarMismatch(*this, ref);
        // An insertion is anchored on the reference base before it; one at either end of the CIGAR
        // is only stepped over. For 4M2I4M from 100, r and h are 4: the event covers 103-104 and
        // its allele is the 3 bases from offset 3.
        if (k != 0 && k != n - 1 && r >= 1 && isRegularBase(rb[r - 1]) && allRegular(hb + h, L)) {
          // The allele starts at the anchor base: there must be one.
          if (h < 1) cigarMismatch(*this, ref);
          emit(Event::kInsertion, R + r - 1, R + r, h - 1, L + 1);
        }
        h += L;
        break;
      case kCigarD:
        if (r + L > refLen) cigarMismatch(*this, ref);
        // The location spans the anchor and the deleted bases, while the allele is the anchor
        // alone. For 5M2D5M from 100 this gives 104-107 and one base at offset 4.
        if (r >= 1 && isRegularBase(rb[r - 1]) && allRegular(rb + r, L)) {
          if (h < 1 || h > hapLen) cigarMismatch(*this, ref);
          emit(Event::kDeletion, R + r - 1, R + r + L, h - 1, 1);
        }
        r += L;
        break;
      case kCigarS:
        // A clip uses haplotype bases but no reference, so r stays. A first clip takes the aligned
        // base after it as anchor, a last clip the one before it: 3S7M from 100 gives 100-101 with
        // 4 bases from offset 0.
        if (k == 0) {
          // The clip's allele ends with the first aligned base.
          if (h + L >= hapLen || r >= refLen) cigarMismatch(*this, ref);
          if (isRegularBase(rb[r]) && allRegular(hb + h, L)) emit(Event::kClip, R + r, R + r + 1, h, L + 1);
        } else if (k == n - 1) {
          if (r < 1 || h < 1 || h + L > hapLen || r > refLen) cigarMismatch(*this, ref);
          if (isRegularBase(rb[r - 1]) && allRegular(hb + h, L)) emit(Event::kClip, R + r - 1, R + r, h - 1, L + 1);
        } else {
          throw std::runtime_error("iC == 0 || iC == cigar.numCigarElements() - 1");
        }
        h += L;
        break;
      case kCigarN:
        r += L;
        break;
      default:  // H, P, B consume nothing
        break;
    }
  }
}

std::string Haplotype::toString(bool withScore) const {
  const long scoreField = withScore ? std::lround(1000.0 * score) : 0;
  std::string s = "bases=";
  s.append(bases ? bases : "", bases ? size_t(len) : 0);
  s += ",len=" + std::to_string(int(len)) + ",GenomeLoc=" + loc.toString() + ",isRef=" + (isRef ? "t" : "f") +
       ",score=" + std::to_string(scoreField) + "*.001,cigar=" + formatCigar(cigar);
  return s;
}

// Scores are compared as whole millionths, so 0.5000001 and 0.5000004 both count as 500000 and
// length decides. A tolerance instead would make ties non-transitive and break a sort.
bool compareHaplotypes(const Haplotype* a, const Haplotype* b) {
  if (a->isRef != b->isRef) return a->isRef;
  if (!a->isRef) {
    const int32_t sa = scoreMillionths(a->score), sb = scoreMillionths(b->score);
    if (sa != sb) return sa > sb;
  }
  if (a == b) return false;
  if (a->len != b->len) return a->len < b->len;
  if (a->bases == b->bases) return false;
  return std::strncmp(a->bases, b->bases, size_t(a->len)) < 0;
}

char* copyBases(const char* src, uint64_t n) {
  if (n == 0) return new char[2]();
  char* out = new char[n + 1];
  std::strncpy(out, src, size_t(n));
  out[n] = 0;
  return out;
}

// Flag and score take no part, so a reference and a non-reference haplotype with the same bases
// are equal here. The length and bases of a held haplotype must not change, or set lookups go
// wrong.
bool HaplotypeSequenceLess::operator()(const Haplotype* a, const Haplotype* b) const {
  if (a == b) return false;
  if (a->len != b->len) return a->len < b->len;
  return std::strncmp(a->bases, b->bases, size_t(a->len)) < 0;
}

AssemblyResultSet::~AssemblyResultSet() {
  for (Haplotype* h : haplotypes) delete h;
  haplotypeSet.clear();
  haplotypes.clear();
}

// The bases are copied deeply, but the contig name in loc is still borrowed. A duplicate leaves
// the held copy as it is, score and CIGAR included. When an insertion throws, the steps before it
// are undone so that vector and set keep matching.
bool AssemblyResultSet::add(const Haplotype* h) {
  if (!h) throw std::invalid_argument("input haplotype == NULL");
  if (haplotypeSet.count(const_cast<Haplotype*>(h))) return false;
  auto* copy = new Haplotype;
  try {
    copy->bases = copyBases(h->bases, h->len);
    copy->ownsBases = true;
    copy->len = h->len;
    copy->loc = h->loc;
    copy->isRef = h->isRef;
    copy->score = h->score;
    copy->cigar = h->cigar;
    haplotypes.push_back(copy);
  } catch (...) {
    delete copy;
    throw;
  }
  try {
    haplotypeSet.insert(copy);
  } catch (...) {
    haplotypes.pop_back();
    delete copy;
    throw;
  }
  // The first reference added stays refHaplotype; later ones are held but do not replace it.
  if (copy->isRef && !refHaplotype) refHaplotype = copy;
  return true;
}

void AssemblyResultSet::print(FILE* out) const {
  if (haplotypes.empty()) return;
  std::fprintf(out, "Ref haplotype coords %s\n", haplotypes.front()->loc.toString().c_str());
  std::fflush(out);
  std::fprintf(out, "Haplotype count %d\n", getHaplotypeCount());
  std::fflush(out);
}

std::string formatHaplotypeEvents(const Haplotype& h, const Haplotype& ref, bool withScore) {
  std::vector<Event> events;
  h.getEvents(ref, events);
  std::string s = h.toString(withScore) + ",events=EventMap{";
  // Each entry ends in a comma, the last one too, as in EventMap{chr1:104-107/G,}.
  for (const Event& e : events) s += e.loc.toString() + "/" + e.allele() + ",";
  s += '}';
  return s;
}

void printHaplotypeEvents(FILE* out, const Haplotype& h, const Haplotype& ref, bool withScore) {
  const std::string s = formatHaplotypeEvents(h, ref, withScore);
  std::fputs(s.c_str(), out);
}
