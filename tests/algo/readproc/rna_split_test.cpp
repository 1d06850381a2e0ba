// Kernels of RNASplitReadsAtJunction: clip folding, hard clipping of
// pieces, overhang checks against junctions, alignment tags, histograms.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "algo/readproc/rna_split.h"
#include "readdata/bam/bam_record.h"
#include "readdata/reads/cigar_blocks.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_segments.h"

namespace {

// Digits gather in n until a letter closes the operation; the length then goes above the low four
// bits, which hold the letter's offset in kCigarLetters, so letters have to come from that table.
// Clearing n afterwards keeps one length from running into the next: in "5H10M" the M gets 10, not
// 510.
std::vector<uint32_t> parseCigar(const std::string& s) {
  std::vector<uint32_t> out;
  uint32_t n = 0;
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      n = n * 10 + uint32_t(c - '0');
      continue;
    }
    out.push_back(n << 4 | uint32_t(std::strchr(kCigarLetters, c) - kCigarLetters));
    n = 0;
  }
  return out;
}

std::string cigarText(const std::vector<uint32_t>& c) { return cigarToString(int(c.size()), c.data()); }

// One fixed 1000-base sequence, built on first use from a constant seed, so the expected values
// hold on each run. Index i serves as reference position i, counted from 0.
const std::string& refBases() {
  static const std::string s = [] {
    std::string b;
    uint32_t x = 99;
    for (int i = 0; i < 1000; ++i) {
      x = x * 1664525u + 1013904223u;
      // Takes bits 24 and 25 because the lowest bits of a generator modulo 2^32 repeat after very
      // few steps.
      b += "ACGT"[(x >> 24) & 3];
    }
    return b;
  }();
  return s;
}

// A read at pos with the given CIGAR; its bases the reference's from the
// first reference-consuming position unless given.
struct OwnedRead {
  // Owned here and freed on scope exit, also when an ASSERT leaves the test early. Copying the
  // struct would delete the read twice.
  BAMRead* r = nullptr;
  ~OwnedRead() { delete r; }
};

// Builds a temporary record and turns it into a BAMRead that the caller has to delete.
BAMRead* makeRead(int32_t pos, const std::string& cigarText, std::string bases = "", const std::string& aux = "") {
  const std::vector<uint32_t> c = parseCigar(cigarText);
  int64_t q = 0, ref = 0;
  for (uint32_t w : c) {
    if (cigarConsumesQuery(cigarOp(w))) q += cigarLen(w);
    if (cigarConsumesRef(cigarOp(w))) ref += cigarLen(w);
  }
  // One contiguous stretch from pos, whatever the CIGAR says: "10M2D40M" at 100 gets positions 100
  // to 149, so bases after an indel don't follow the reference. Tests that compare with the
  // reference pass their own bases.
  if (bases.empty()) bases = refBases().substr(size_t(pos), size_t(q));
  std::vector<uint8_t> quals(bases.size());
  // Qualities cycle through 10 to 39, so neighbours differ and a slice taken one base off shows
  // up.
  for (size_t i = 0; i < quals.size(); ++i) quals[i] = uint8_t(10 + i % 30);
  BamRecord tmp;
  std::memset(&tmp, 0, sizeof tmp);
  // EXPECT rather than ASSERT, since ASSERT needs a function returning void. The end is at least
  // pos + 1, even for a CIGAR that consumes no reference.
  EXPECT_EQ(tmp.assign("rd", 2, 0, 0, pos, int32_t(pos + std::max<int64_t>(ref, 1)), 60, int(c.size()), c.data(), -1,
                       -1, 0, int(bases.size()), bases.data(), quals.data(), int(aux.size()),
                       reinterpret_cast<const uint8_t*>(aux.data())),
            0);
  BAMRead* r = BAMRead::create(&tmp, nullptr, false, 0);
  free(tmp.data);
  return r;
}

// Deletions and skips next to a hard clip are added to its length, and the return value is the
// reference length folded at the front only. For 3H2D10M1N2H the clips become 3+2=5 and 1+2=3, and
// the result is 2. Without a clip beside it a deletion stays, as does an insertion.
TEST(RnaSplit, TrimClipIndels) {
  struct Case {
    const char* in;
    const char* out;
    int32_t front;
  };
  const std::vector<Case> cases = {
      {"5H3D10M", "8H10M", 3},      {"5H2N3D10M", "10H10M", 5}, {"10M2D4H", "10M6H", 0},
      {"3H2D10M1N2H", "5H10M3H", 2}, {"5H", "5H", 0},            {"2D10M", "2D10M", 0},
      {"10M", "10M", 0},            {"4H1I10M", "4H1I10M", 0},
  };
  for (const Case& k : cases) {
    std::vector<uint32_t> c = parseCigar(k.in);
    EXPECT_EQ(trimClipIndels(c), k.front) << k.in;
    EXPECT_EQ(cigarText(c), k.out) << k.in;
  }
}

TEST(RnaSplit, CigarPieces) {
  // The worked example: 10S40M100N50M5S at p.
  const std::string bases = std::string(10, 'A') + refBases().substr(100, 40) + refBases().substr(240, 50) + "CCCCC";
  OwnedRead in{makeRead(100, "10S40M100N50M5S", bases)};
  std::unique_ptr<BAMRead> a(BAMRead::cigarPiece(*in.r, 0, 2)), b(BAMRead::cigarPiece(*in.r, 3, 5));
  // The operation range is half-open, and dropped operations count in full, skips included:
  // 100N+50M+5S gives 155H here, 10S+40M+100N gives 150H for the other piece.
  EXPECT_EQ(a->cigarString(), "10S40M155H");
  EXPECT_EQ(a->pos, 100u);
  EXPECT_EQ(std::string(a->getBases(), size_t(a->len)), bases.substr(0, 50));
  EXPECT_EQ(b->cigarString(), "150H50M5S");
  EXPECT_EQ(b->pos, 240u);
  EXPECT_EQ(std::string(b->getBases(), size_t(b->len)), bases.substr(50));
  // The second piece starts at query offset 50, from 10S+40M; the skip has no query bases.
  EXPECT_EQ(b->quals[0], in.r->quals[50]);
  // A deletion right after the cut folds into the clip and moves the start.
  OwnedRead d{makeRead(100, "20M50N3D20M")};
  std::unique_ptr<BAMRead> c(BAMRead::cigarPiece(*d.r, 2, 4));
  EXPECT_EQ(c->cigarString(), "73H20M");
  // 100+20+50 is 170 at the cut, and the folded 3D adds 3.
  EXPECT_EQ(c->pos, 173u);
}

TEST(RnaSplit, HardClip) {
  struct Case {
    const char* what;
    int32_t pos;
    const char* cigar;
    int32_t clipStart, clipEnd;  // -1: leave as made
    const char* want;            // empty: the read itself comes back
    int32_t wantPos;
    int32_t keptFrom, keptTo;    // query bases kept
  };
  // The distance to cut is spent on query bases. With 10M2D40M and start 111, 11 bases go: ten
  // before the deletion and one after it, so the clip is 10+2+1=13 and the start 113. With 5M3I42M
  // and start 106, six bases go, but the inserted one adds nothing to the clip, leaving 5H2I42M at
  // 105.
  const std::vector<Case> cases = {
      {"front", 100, "50M", 103, -1, "3H47M", 103, 3, 50},
      {"end", 100, "50M", -1, 140, "40M10H", 100, 0, 40},
      {"soft clip cut", 100, "5S45M", 100, -1, "5H45M", 100, 5, 50},
      {"deletion before the range", 100, "10M2D40M", 111, -1, "13H39M", 113, 11, 50},
      {"deletion after the range", 100, "40M2D10M", -1, 140, "38M14H", 100, 0, 38},
      {"inserted bases cut before", 100, "5M3I42M", 106, -1, "5H2I42M", 105, 6, 50},
      {"input hard clip kept", 100, "4H50M", 110, -1, "14H40M", 110, 10, 50},
      {"input trailing hard clip kept", 100, "50M6H", -1, 145, "45M11H", 100, 0, 45},
      {"nothing to cut", 100, "50M", -1, -1, "", 100, 0, 50},
      {"empty range", 100, "50M", 130, 120, "", 100, 0, 50},
  };
  for (const Case& k : cases) {
    SplitPiece p(makeRead(k.pos, k.cigar), true);
    if (k.clipStart >= 0) p.clipStart = k.clipStart;
    if (k.clipEnd >= 0) p.clipEnd = k.clipEnd;
    std::unique_ptr<BAMRead> out(p.hardClip());
    if (!*k.want) {
      EXPECT_EQ(out.get(), p.read) << k.what;
      // Here out and p.read are the same object, so out must let go before the delete below.
      out.release();
      delete p.read;
      continue;
    }
    // Stops the test if both pointers are equal, as out and the final delete would otherwise free
    // one read twice.
    ASSERT_NE(out.get(), p.read) << k.what;
    EXPECT_EQ(out->cigarString(), k.want) << k.what;
    EXPECT_EQ(int32_t(out->pos), k.wantPos) << k.what;
    EXPECT_EQ(std::string(out->getBases(), size_t(out->len)),
              std::string(p.read->getBases() + k.keptFrom, size_t(k.keptTo - k.keptFrom)))
        << k.what;
    delete p.read;
  }
}

TEST(RnaSplit, PerBaseTagsFollowTheBases) {
  std::string oq(50, 'A');
  for (size_t i = 0; i < oq.size(); ++i) oq[i] = char('0' + i % 40);
  // The terminators are added as single characters because a NUL inside a literal would end it
  // when converted to a string.
  std::string aux = "OQZ" + oq + '\0' + "XYZshort" + '\0' + "BIZ" + oq + '\0';
  SplitPiece p(makeRead(100, "50M", "", aux), true);
  // Keeps reference positions 110 to 139, so the one-character-per-base OQ and BI keep offsets 10
  // to 39, while the five-character XY stays whole.
  p.clipTo(110, 140, true);
  ASSERT_EQ(p.read->cigarString(), "10H30M10H");
  const BamRecord& rec = p.read->record();
  // findTag points at the type byte; the value starts one byte later.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(rec.findTag("OQ") + 1)), oq.substr(10, 30));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(rec.findTag("BI") + 1)), oq.substr(10, 30));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(rec.findTag("XY") + 1)), "short");
  delete p.read;
}

// Each row places a read across a junction edge and states the CIGAR left after the check. In the
// first, 160+43 ends at 203, so offsets 40 to 42 overhang and two of those three differ. In the
// left-hand row the read starts at 397, and offsets 0 to 2 lie before 400.
TEST(RnaSplit, Overhangs) {
  const std::string& ref = refBases();
  struct Case {
    const char* what;
    int32_t pos;
    std::string cigar;
    std::vector<size_t> mismatches;  // read offsets
    int32_t js, je;
    int32_t refBegin, refEnd;
    const char* want;
  };
  // Junction [200, 400). A 43-base read from 160 reaches 3 bases into it.
  const std::vector<Case> cases = {
      {"2 of 3 differ: clipped", 160, "43M", {40, 42}, 200, 400, 0, 1000, "40M3H"},
      {"1 of 3 differs: whole", 160, "43M", {41}, 200, 400, 0, 1000, "43M"},
      {"more than the mismatch limit: clipped early", 140, "80M", {60, 61}, 200, 400, 0, 1000, "60M20H"},
      {"40 bases: clipped", 140, "100M", {60, 61}, 200, 400, 0, 1000, "60M40H"},
      {"41 bases, over the limit: whole", 141, "100M", {59, 60, 61, 62, 70, 80, 99}, 200, 400, 0, 1000, "100M"},
      {"over half the read: whole", 192, "20M", {8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}, 200, 400, 0, 1000,
       "20M"},
      {"left overhang", 397, "43M", {0, 1}, 200, 400, 0, 1000, "3H40M"},
      {"outside the reference buffer: nothing", 160, "43M", {40, 42}, 200, 400, 300, 1000, "43M"},
  };
  for (const Case& k : cases) {
    const std::vector<uint32_t> c = parseCigar(k.cigar);
    // Reads only the first operation's length, so a row's CIGAR must be a single M.
    std::string b = ref.substr(size_t(k.pos), size_t(cigarLen(c[0])));
    for (size_t i : k.mismatches) b[i] = b[i] == 'A' ? 'C' : 'A';
    OverhangFixer fixer;
    // The pointer must address the base at refBegin, and the last argument is an end position, not
    // a length.
    fixer.reset(ref.data() + k.refBegin, k.refBegin, k.refEnd);
    fixer.addSplice(k.js, k.je);
    fixer.addPiece(SplitPiece(makeRead(k.pos, k.cigar, b), true));
    ASSERT_EQ(fixer.queue().size(), 1u);
    EXPECT_EQ(fixer.queue()[0].read->cigarString(), k.want) << k.what;
    delete fixer.queue()[0].read;
  }
}

// Same check in the opposite order: the piece is queued first, and adding a junction has to
// revisit it. A junction is identified by both ends, so repeating 200-400 adds nothing while
// 200-401 counts as new.
TEST(RnaSplit, SpliceChecksTheWaitingPieces) {
  const std::string& ref = refBases();
  OverhangFixer fixer;
  fixer.reset(ref.data(), 0, 1000);
  std::string b = ref.substr(160, 43);
  b[40] = b[40] == 'A' ? 'C' : 'A';
  b[42] = b[42] == 'A' ? 'C' : 'A';
  fixer.addPiece(SplitPiece(makeRead(160, "43M", b), true));
  EXPECT_EQ(fixer.queue()[0].read->cigarString(), "43M");  // no junction yet
  fixer.addSplice(200, 400);
  EXPECT_EQ(fixer.queue()[0].read->cigarString(), "40M3H");
  fixer.addSplice(200, 400);
  EXPECT_EQ(fixer.spliceCount(), 1u);
  fixer.addSplice(200, 401);
  EXPECT_EQ(fixer.spliceCount(), 2u);
  delete fixer.queue()[0].read;
}

TEST(RnaSplit, AlignmentTags) {
  const std::string& ref = refBases();
  // 3M1I4M2D3M at 10, one mismatch in the second block.
  std::string b = ref.substr(10, 3) + "T" + ref.substr(13, 4) + ref.substr(19, 3);
  // Offset 5 is reference position 14: three bases, the inserted T, then position 13 at offset 4.
  b[5] = b[5] == 'A' ? 'C' : 'A';
  // Outdated NM and MD values that must be replaced, plus an RG that must survive.
  const std::string aux = std::string("NMC") + char(9) + "MDZold" + '\0' + "RGZx" + '\0';
  std::unique_ptr<BAMRead> r(makeRead(10, "3M1I4M2D3M", b, aux));
  BamRecord rec;
  std::memset(&rec, 0, sizeof rec);
  rec.copyFrom(&r->record());
  ASSERT_TRUE(refreshNmMd(&rec, ref.data(), 0, 1000));
  // Matches run on across the insertion, which MD leaves out: 3+1=4, the mismatch at 14, two
  // matches, the deleted 17 and 18, then 3.
  const std::string md = "4" + std::string(1, ref[14]) + "2^" + ref.substr(17, 2) + "3";
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(rec.findTag("MD") + 1)), md);
  EXPECT_EQ(rec.findTag("NM")[1], 4);  // 1 inserted, 1 mismatch, 2 deleted
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(rec.findTag("RG") + 1)), "x");
  // The last argument is a length here: 15+985=1000. The alignment starts at 10, before the
  // buffer.
  EXPECT_FALSE(refreshNmMd(&rec, ref.data() + 15, 15, 985));  // the reference misses its start
  free(rec.data);
}

std::string histogramText(const std::map<int32_t, int32_t>& h) {
  FILE* f = std::tmpfile();
  writeStepHistogram(f, h);
  // A stream needs repositioning between writing and reading; this also returns to the start of
  // the text.
  std::rewind(f);
  std::string s;
  char buf[256];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

// Bins run from 0 to the one holding the largest key, empty ones included, and the bin width grows
// with that key. An empty map writes nothing.
TEST(RnaSplit, StepHistogram) {
  EXPECT_EQ(histogramText({}), "");
  EXPECT_EQ(histogramText({{0, 4}, {2, 1}, {5, 3}}), "0 4\n1 0\n2 1\n3 0\n4 0\n5 3\n");
  std::string big;
  // A largest key of 1000 gives width 50 and 21 lines; keys 0 and 49 share the first bin, hence
  // its 2.
  for (int i = 0; i <= 20; ++i) big += std::to_string(i * 50) + (i == 0 ? " 2\n" : i == 20 ? " 1\n" : " 0\n");
  EXPECT_EQ(histogramText({{0, 1}, {49, 1}, {1000, 1}}), big);
  // Widths: 2 for a largest key of 45, 5 for 100, 10 for 130.
  EXPECT_EQ(histogramText({{45, 1}}).substr(0, 8), "0 0\n2 0\n");
  EXPECT_EQ(histogramText({{100, 1}}).substr(0, 8), "0 0\n5 0\n");
  EXPECT_EQ(histogramText({{130, 1}}).substr(0, 9), "0 0\n10 0\n");
}

}  // namespace
