// Random and inconsistent CIGARs (more or fewer query bases than stored,
// unknown operation codes, ends that disagree with the CIGAR): every block and
// clip stays inside the stored bases. Bases and qualities live in buffers of
// exactly `len` bytes so that the address sanitizer sees any overrun.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "readdata/reads/cigar_blocks.h"
#include "readdata/reads/read_clip.h"

namespace {

// Feeds generated reads to the block, alignment, clip and quality routines of Read and checks the
// index ranges they return. randomRead draws CIGAR, stored length and end so that they may
// contradict each other; the test then runs 20000 pairs through these calls and links the two
// clips when both were made. Ranges are compared with r.len and block bytes are also read. A
// RandomRead owns the storage its Read points into, so it must outlive every use of that Read.
struct RandomRead {
  std::string name;
  std::vector<uint32_t> cigar;
  std::unique_ptr<char[]> bases;
  std::unique_ptr<uint8_t[]> quals;
  Read r;
};

std::unique_ptr<RandomRead> randomRead(std::mt19937& rng, const std::string& name) {
  auto o = std::make_unique<RandomRead>();
  o->name = name;
  auto pick = [&](int n) { return int(rng() % unsigned(n)); };
  const int nops = pick(8);
  int64_t query = 0, ref = 0;
  for (int i = 0; i < nops; ++i) {
    // Mostly valid codes, sometimes one of the unknown ones above 9.
    const uint32_t op = pick(10) == 0 ? uint32_t(pick(16)) : uint32_t(pick(10));
    const uint32_t len = pick(12) == 0 ? uint32_t(rng() % 40000) : uint32_t(pick(25));
    // BAM packing: the length sits above the low four bits, which hold the operation, so a 5-base
    // soft clip (code 4) is 5 * 16 + 4 = 84.
    o->cigar.push_back(len << 4 | op);
    if (cigarConsumesQuery(op)) query += len;
    if (cigarConsumesRef(op)) ref += len;
  }
  int len;
  switch (pick(4)) {
    case 0: len = 0; break;                                  // SEQ "*"
    case 1: len = int(std::min<int64_t>(query, 60)); break;  // as claimed (capped)
    default: len = pick(60); break;                          // anything
  }
  // A read without bases gets null pointers, so even one stray access to them faults.
  o->bases.reset(len ? new char[size_t(len)] : nullptr);
  o->quals.reset(len ? new uint8_t[size_t(len)] : nullptr);
  for (int i = 0; i < len; ++i) {
    o->bases[i] = "ACGT"[pick(4)];
    o->quals[i] = uint8_t(pick(41));
  }
  Read& r = o->r;
  // Pointers are taken only now because push_back may move the CIGAR storage; returning the
  // unique_ptr leaves the object itself in place.
  r.name = o->name.data();
  r.cigar = o->cigar.data();
  r.cigarCount = int32_t(o->cigar.size());
  r.bases = o->bases.get();
  r.quals = o->quals.get();
  r.len = len;
  r.pos = uint32_t(pick(300));
  // One read in three gets an end unrelated to its CIGAR, possibly before pos. Otherwise a read
  // that covers no reference still spans one base: pos 100 gives end 101.
  r.end = pick(3) == 0 ? uint32_t(pick(600)) : uint32_t(r.pos + (ref ? ref : 1));
  r.flag = uint16_t(pick(0x1000));
  r.mpos = pick(5) == 0 ? 0xFFFFFFFFu : uint32_t(pick(600));
  r.mtid = 0;
  r.isize = pick(600) - 300;
  return o;
}

// Aligned clips may be empty (a window over a skipped region); the other
// kinds never are.
void checkClip(const ReadClip& c, const Read& r, bool mayBeEmpty) {
  const char* what = mayBeEmpty ? "aligned clip" : "clip";
  ASSERT_LE(0, c.qBegin) << what << " " << r.cigarString();
  if (mayBeEmpty) ASSERT_LE(c.qBegin, c.qEnd) << what << " " << r.cigarString();
  else ASSERT_LT(c.qBegin, c.qEnd) << what << " " << r.cigarString();
  ASSERT_LE(c.qEnd, r.len) << what << " " << r.cigarString();
}

TEST(ClipProperty, RandomCigarsStayInsideTheRead) {
  std::mt19937 rng(12345);
  auto pick = [&](int n) { return int(rng() % unsigned(n)); };
  unsigned sink = 0;
  for (int iter = 0; iter < 20000; ++iter) {
    auto a = randomRead(rng, "p");
    auto b = randomRead(rng, "p");
    const Read& r = a->r;
    const uint32_t begin = uint32_t(pick(700)), end = begin + uint32_t(pick(400));

    CigarBlock blk;
    r.initBlocks(blk, begin, end, pick(4) == 0 ? -1 : int32_t(rng()));
    int guard = 0;
    while (r.nextBlock(blk)) {
      // A read has at most 7 operations, so reaching 1000 blocks means the iteration does not end.
      ASSERT_LT(guard++, 1000);
      ASSERT_LE(0, blk.readBegin);
      ASSERT_LE(blk.readBegin, blk.readEnd);
      ASSERT_LE(blk.readEnd, r.len) << r.cigarString() << " len " << r.len;
      // Reading the bytes lets the sanitizer check them, and summing into sink keeps the loop from
      // being optimised away.
      for (int i = blk.readBegin; i < blk.readEnd; ++i) sink += uint8_t(r.bases[i]) + r.quals[i];
    }

    int qb, qe;
    if (r.getAlignment(begin, end, qb, qe)) {
      ASSERT_LE(0, qb);
      ASSERT_LE(qb, qe);
      ASSERT_LE(qe, r.len);
    }
    int left, right;
    r.countClippedBases(left, right, pick(40));
    ASSERT_LE(0, left);
    ASSERT_LE(left, r.len);
    ASSERT_LE(right, r.len);

    std::vector<ReadClip> clips(2);
    bool made[2] = {false, false};
    Read* reads[2] = {&a->r, &b->r};
    for (int k = 0; k < 2; ++k) {
      ReadClip c;
      const int kind = pick(3);
      switch (kind) {
        case 0:
          made[k] = reads[k]->getReadClip(begin, end, pick(40), c, pick(4));
          break;
        case 1:
          made[k] = reads[k]->getAlignedClip(begin, end, c);
          break;
        default:
          made[k] = reads[k]->getTrimmedSpan(begin, end, uint32_t(pick(700)), pick(21) - 10, pick(40), c);
          break;
      }
      if (made[k]) {
        checkClip(c, *reads[k], kind == 1);
        clips[k] = c;
      }
    }
    if (made[0] && made[1]) {
      clips[0].linkMate(clips[1]);
      for (int k = 0; k < 2; ++k) {
        const ReadClip& c = clips[k];
        // Sized to exactly the clip, so a getQuals that writes one byte too many is caught. The
        // result is read through q, the pointer getQuals returns.
        auto buf = std::make_unique<uint8_t[]>(size_t(c.qEnd - c.qBegin));
        const uint8_t* q = c.getQuals(buf.get());
        for (int i = 0; i < c.qEnd - c.qBegin; ++i) sink += q[i];
      }
    }
  }
  EXPECT_NE(sink, 0u);
}

}  // namespace
