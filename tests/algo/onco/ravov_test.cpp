// The wiggle continuity of the pileup somatic caller: whether the lines of a
// shard need a new "fixedStep" header after those already joined.
#include <gtest/gtest.h>

#include "algo/onco/ravov.h"

namespace {

TEST(WiggleTracker, HeaderNeededOnFirstContigChangeAndGap) {
  struct Step {
    const char* contig;
    int32_t first, next;  // the shard's first line and the position after its last
    bool header;
  };
  const Step steps[] = {
      {"chr1", 100, 200, true},   // the first shard with lines
      {"chr1", 200, 300, false},  // continues the one before
      {"chr1", 350, 400, true},   // a gap
      {"chr2", 400, 500, true},   // another contig at a position equal to the next one
      {"chr2", 500, 510, false},
  };
  WiggleTracker t;
  for (const Step& s : steps) {
    EXPECT_EQ(t.update(s.contig, s.first), s.header) << s.contig << ":" << s.first;
    t.contig = s.contig;
    t.nextPos = s.next;
  }
  EXPECT_EQ(t.firstContig, "chr1");
  EXPECT_EQ(t.firstPos, 100u);
}

}  // namespace
