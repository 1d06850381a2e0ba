// The rules that decide recalibration counts: covariate keys, platforms and
// read-group rows, the empirical quality, the quantization of a written
// table, error marking and spreading, counting of hand-built reads, and the
// binary partial table read back (with damaged and foreign files).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "algo/qcal/qcal_count.h"
#include "algo/qcal/qcal_table.h"
#include "algo/qcal/qualcal.h"
#include "readdata/ref/fasta.h"
#include "readdata/reads/read_cache.h"
#include "readdata/bam/merged_header.h"
#include "readdata/reads/clip_test_util.h"
#include "test_tmp.h"
#include "test_paths.h"

namespace {

using cliptest::makeRead;

// Each call yields a fresh name: mkstemp picks it by creating the file, which is removed at once,
// and the tag is added to the end. The caller creates the tagged file and must remove it.
std::string tempPath(const char* tag) {
  std::string buf = qv_test::tempRoot() + "/qv_qcal_XXXXXX";
  int fd = mkstemp(buf.data());
  close(fd);
  unlink(buf.c_str());  // only its unique name is wanted
  return std::string(buf) + tag;
}

// Binary mode keeps every byte as written, which the size and offset checks on the partial table
// depend on. A file that cannot be opened gives an empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Goes through a real file because writeText takes a FILE*. The file is closed before it is read
// back so that buffered output has reached it, and getline strips the newline from each line.
std::vector<std::string> tableLines(AlignQualBase& t) {
  const std::string path = tempPath(".txt");
  FILE* f = std::fopen(path.c_str(), "w");
  t.writeText(f);
  std::fclose(f);
  std::vector<std::string> lines;
  std::istringstream in(slurp(path));
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  std::remove(path.c_str());
  return lines;
}

// A key is the signed cycle plus the maximum of 500. The first read of a pair counts 1 to 10 (501
// to 510), the second -1 to -10 (499 down to 490), and a reverse read runs through the same keys
// backwards.
TEST(QualCalKeys, DiscreteCycles) {
  AlignQualBase t;
  const std::string bases(10, 'A');
  std::vector<int32_t> sub(10), ind(10);
  struct Case {
    bool second, reverse;
    int32_t first, last;
  } cases[] = {{false, false, 501, 510}, {true, true, 490, 499}, {false, true, 510, 501}, {true, false, 499, 490}};
  for (const Case& c : cases) {
    t.cycleKeys(bases.data(), 10, 0, c.second, c.reverse, sub.data(), ind.data());
    EXPECT_EQ(sub[0], c.first);
    EXPECT_EQ(sub[9], c.last);
    // Insertion and deletion keys are set only away from the read ends: with 10 bases, the first
    // four and last four get 1001, the value for no key, and only bases 4 and 5 keep the
    // substitution key.
    for (int i = 0; i < 10; i++) EXPECT_EQ(ind[i], (i == 4 || i == 5) ? sub[i] : 1001) << i;
  }
  // Base 501 would get key 501 + 500 = 1001, which is the no-key value, so a read one base over
  // the maximum has to be rejected.
  const std::string longRead(501, 'A');
  std::vector<int32_t> a(501), b(501);
  try {
    t.cycleKeys(longRead.data(), 501, 0, false, false, a.data(), b.data());
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()),
              "Error: cycle 501 exceeding the maximum allowed: 500, please use the --cycle_val_max argument to "
              "increase the maximum allowed value, which will increase the memory consumption");
  }
  // The fourth argument is the platform index. The other calls here use 0 for discrete cycles and
  // 5 for flow cycles; index 4 has no cycle rule and throws.
  EXPECT_THROW(t.cycleKeys(bases.data(), 10, 4, false, false, sub.data(), ind.data()), std::invalid_argument);
  t.setMaxCycle(1000);
  // Each of the 94 qualities has 2 * 1000 + 2 = 2002 cycle cells: negative and positive cycles,
  // zero, and the no-key cell. Raising the maximum therefore changes the size of every row.
  EXPECT_EQ(t.geo.cycleCells, 94 * 2002);
  EXPECT_NO_THROW(t.cycleKeys(longRead.data(), 501, 0, false, false, a.data(), b.data()));
}

TEST(QualCalKeys, FlowCycles) {
  AlignQualBase t;
  // T A C G rounds: TTAC | G | ... each round one cycle.
  const std::string bases = "TTACGGTNA";
  std::vector<int32_t> sub(9), ind(9);
  t.cycleKeys(bases.data(), 9, 5, false, false, sub.data(), ind.data());
  // TTACGG follows the flow order T, A, C, G once, so its six bases share cycle 1 (key 501). The
  // next T starts cycle 2, and the N moves on to cycle 3, which the A after it shares. Insertion
  // and deletion keys are the same, with no gap at the read ends.
  const int32_t want[9] = {501, 501, 501, 501, 501, 501, 502, 503, 503};
  for (int i = 0; i < 9; i++) {
    EXPECT_EQ(sub[i], want[i]) << i;
    EXPECT_EQ(ind[i], want[i]) << i;
  }
}

// With A, C, G, T as 0 to 3, a two-base key is the previous base plus four times the current one:
// AC is 0 + 4 * 1 = 4, CG is 1 + 4 * 2 = 9, GT is 2 + 4 * 3 = 14. Key 16, one past the 16 pairs,
// means no context, as for the first base.
TEST(QualCalKeys, Contexts) {
  std::vector<int32_t> k(4);
  AlignQualBase::contextKeys("ACGT", 4, 2, 0, 4, false, k.data());
  EXPECT_EQ(k, (std::vector<int32_t>{16, 4, 9, 14}));
  // A reverse read is keyed on its reverse complement, but the keys stay at the stored positions.
  // ACGT is its own reverse complement, so the forward keys simply appear in reverse order and the
  // last stored base has no context.
  AlignQualBase::contextKeys("ACGT", 4, 2, 0, 4, true, k.data());
  EXPECT_EQ(k, (std::vector<int32_t>{14, 9, 4, 16}));
  // A low-quality tail of two leading bases and one trailing base.
  std::vector<int32_t> t(6);
  // The arguments 2 and 3 are the first usable base and the number of usable bases, here G, T, A.
  // G gets 16 although a C precedes it, because the low-quality tail may not serve as context.
  AlignQualBase::contextKeys("ACGTAC", 6, 2, 2, 3, false, t.data());
  EXPECT_EQ(t, (std::vector<int32_t>{16, 16, 16, 14, 3, 16}));
  // An N spoils every pair it belongs to: its own key and that of the T after it are 16, and TA is
  // the first valid pair again.
  AlignQualBase::contextKeys("ACNTAC", 6, 2, 0, 6, false, t.data());
  EXPECT_EQ(t, (std::vector<int32_t>{16, 4, 16, 16, 3, 4}));
}

// Matching ignores case and accepts a longer name such as Illumina-HiSeq. An unknown name gives
// -1.
TEST(QualCalPlatforms, Matching) {
  const struct {
    const char* name;
    int index;
  } cases[] = {{"Illumina-HiSeq", 0}, {"LS454", 5}, {"solid", 1}, {"NANOPORE", -1}, {"PacBio", 2},
               {"ILLUMINA", 0},       {"slx", 0},   {"IonTorrent", 6}, {"complete", 3}};
  for (const auto& c : cases) EXPECT_EQ(AlignQualBase::platformIndex(c.name), c.index) << c.name;
}

// The row key depends on the group: PU plus the unit where one is given, RG plus the ID where none
// is, and the bare ID for PacBio even though it has a unit. Groups with the same key share one row
// and are collected in keyIds.
TEST(QualCalPlatforms, Registration) {
  AlignQualBase t;
  testing::internal::CaptureStderr();
  t.getRGId("a", "U1", "ILLUMINA");
  t.getRGId("b", "U1", "ILLUMINA");
  t.getRGId("p", "U9", "PacBio");
  t.getRGId("s", nullptr, "SOLID");
  t.getRGId("a", "U1", "ILLUMINA");  // the same group in a second input
  const std::string err = testing::internal::GetCapturedStderr();
  // The comparison is exact, so the five calls together may print just this one warning. SOLID has
  // a platform index of its own in platformIndex, yet its row is kept with platform -1.
  EXPECT_EQ(err, "Warning: Unsupported platform: SOLID, no recalibration will be performed. \n");
  ASSERT_EQ(t.rows.size(), 3u);
  EXPECT_EQ(t.rows[0].key, "PUU1");
  EXPECT_EQ(t.keyIds["PUU1"], (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(t.rows[1].key, "p");
  EXPECT_EQ(t.rows[2].key, "RGs");
  EXPECT_EQ(t.rows[2].platform, -1);
  // The const overload only looks up: an unknown group gives -1 and adds no row, while a known one
  // gives its row index, so b finds row 0 through the shared unit.
  const AlignQualBase& ct = t;
  EXPECT_EQ(ct.getRGId("b", "U1", "ILLUMINA"), 0);
  EXPECT_EQ(ct.getRGId("p", "U9", "PacBio"), 1);
  EXPECT_EQ(ct.getRGId("x", "U7", "ILLUMINA"), -1);
}

// The estimate weighs the observed error rate against the prior quality. With no observations the
// prior comes back; 10 errors in 1000 (Q20) move a prior of 30 only to 29, while 100 in 1000000
// (Q40) move it to 37.
TEST(QualCalEstimate, EmpiricalQuality) {
  const struct {
    int64_t n;
    double x, prior;
    double want;
  } cases[] = {{0, 0, 30, 30}, {1000, 10, 30, 29}, {1000000, 100, 30, 37}, {11493698, 154956, 40, 21}};
  for (const auto& c : cases) EXPECT_EQ(empiricalQuality(c.n, c.x, c.prior, 93), c.want) << c.n;
  // Above 2^31 observations scale down with their errors: the rate decides.
  EXPECT_EQ(empiricalQuality(int64_t(4000000000), 4000000.0, 30, 93), empiricalQuality(2000000000, 2000000.0, 30, 93));
  // The last argument caps the result: the same counts gave 37 under a cap of 93.
  EXPECT_EQ(empiricalQuality(1000000, 100, 30, 35), 35);
}

TEST(QualCalTable, EmptyTableQuantizes) {
  AlignQualBase t;
  const std::vector<std::string> lines = tableLines(t);
  ASSERT_EQ(lines.size(), 132u);
  EXPECT_EQ(lines[0], "#:QUORVANE_QCAL_TABLE.V1:5");
  size_t q = 0;
  while (q < lines.size() && lines[q] != "QualityScore\tCount\tQuantizedScore") q++;
  // Stops the test if the header was not found, since the loop below reads up to index q + 94.
  ASSERT_LT(q + 94, lines.size());
  // Without counts, qualities 0 to 78 fall into one group written as 93, and 79 to 93 each keep
  // their own value, which makes 1 + 15 = 16 groups.
  for (int i = 0; i < 94; i++)
    EXPECT_EQ(lines[q + 1 + size_t(i)], std::to_string(i) + "\t0\t" + std::to_string(i <= 78 ? 93 : i));
  int zeros = 0;
  // A table header ends in its column and row counts. Two tables have six columns and one has
  // eight, so three headers show zero rows.
  for (const std::string& l : lines) zeros += l == "#:QUORVANE_QCAL_TABLE:6:0" || l == "#:QUORVANE_QCAL_TABLE:8:0";
  EXPECT_EQ(zeros, 3);
}

// Builds a table with one row (two IDs sharing a PU) and a few cells.
void fillTable(AlignQualBase& t) {
  // The groups must be registered before ensureRow(0), since registration creates row 0. Both IDs
  // lead to that row because they share unit U1.
  t.getRGId("r1", "U1", "ILLUMINA");
  t.getRGId("r2", "U1", "ILLUMINA");
  QCalDataUnit* row = t.ensureRow(0);
  // Errors are stored as scaled integers, so a fractional count is multiplied by kErrorScale and
  // rounded before it is added.
  auto add = [&](int cell, int64_t obs, double err) {
    row[cell].observations += obs;
    row[cell].errors += uint64_t(std::llround(err * QCalDataUnit::kErrorScale));
  };
  // An event block starts with its total cell, followed by one cell per quality (hence 1 + 30),
  // then 17 context cells per quality, then 1002 cycle cells per quality. Each cell is filled by
  // hand; nothing derives the totals from the details.
  add(t.blockOffset(0), 1000, 10);
  add(t.blockOffset(0) + 1 + 30, 1000, 10);
  // Context 6 is G then C (2 + 4 * 1) and is printed as GC.
  add(t.blockOffset(0) + t.contextOffset() + 30 * 17 + 6, 1000, 10);
  // Cycle key 497 is cycle 497 - 500 = -3, the value expected in the text table.
  add(t.blockOffset(0) + t.cycleOffset(0) + 30 * 1002 + 497, 1000, 1);
  add(t.blockOffset(1), 1000, 0);
  // Insertion qualities are indexed by their character code, so cell 78 is the character N and is
  // printed as 78 - 33 = 45.
  add(t.blockOffset(1) + 1 + 78, 1000, 0);
}

// The single shared row is written once for each read-group ID, so r1 and r2 show the same
// numbers. The 29 is the estimate for 10 errors in 1000 with a prior of 30.
TEST(QualCalTable, TextLines) {
  AlignQualBase t;
  fillTable(t);
  const std::vector<std::string> lines = tableLines(t);
  auto has = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
  EXPECT_TRUE(has("r1\tM\t29.0000\t30.0000\t1000\t10.00"));
  EXPECT_TRUE(has("r2\tM\t29.0000\t30.0000\t1000\t10.00"));
  EXPECT_TRUE(has("r1\t30\tM\t29.00\t1000\t10.00"));
  EXPECT_TRUE(has("r1\t45\tI\t45.00\t1000\t0.00"));
  EXPECT_TRUE(has("r2\t30\tGC\tContext\tM\t29.00\t1000\t10.00"));
  EXPECT_TRUE(has("r1\t30\t-3\tCycle\tM\t30.00\t1000\t1.00")) << "cycle";
  EXPECT_TRUE(has("#:QUORVANE_QCAL_TABLE:6:4"));  // M and I, twice
  // The eight-column table holds one context line and one cycle line for each of the two IDs.
  EXPECT_TRUE(has("#:QUORVANE_QCAL_TABLE:8:4"));
  // 94 levels: every quality keeps its own value.
  AlignQualBase u;
  fillTable(u);
  // Set after the counts are filled in: the levels take effect when the table is written.
  u.args.quantizing_levels = 94;
  const std::vector<std::string> ul = tableLines(u);
  size_t q = 0;
  while (ul[q] != "QualityScore\tCount\tQuantizedScore") q++;
  for (int i = 0; i < 94; i++) {
    const std::string& l = ul[q + 1 + size_t(i)];
    EXPECT_EQ(l.substr(l.rfind('\t') + 1), std::to_string(i));
  }
}

// Events 0, 1 and 2 are substitution, insertion and deletion. An insertion or deletion is charged
// to the base just before it in sequencing order: stored base 9 on a forward read, but the first
// base after the event on a reverse read, 12 past the two inserted bases or 10 for the deletion.
TEST(QualCalCount, MarkErrors) {
  // Codes of a reference window that the read matches exactly.
  const char* refText = "ACGTACGTACCAGTTGCAAGTCCA";
  std::vector<uint8_t> ref;
  for (const char* p = refText; *p; p++) ref.push_back(qcal_detail::constants().baseCode[uint8_t(*p)]);
  const std::string read10 = std::string(refText, 10);
  const std::string read = read10 + "GG" + std::string(refText + 10, 10);
  struct Case {
    std::vector<int32_t> kinds, lens;
    std::string bases;
    bool reverse;
    int event, at;
  } cases[] = {
      {{QCAL_MATCH, QCAL_INS, QCAL_MATCH}, {10, 2, 10}, read, false, 1, 9},
      {{QCAL_MATCH, QCAL_INS, QCAL_MATCH}, {10, 2, 10}, read, true, 1, 12},
      {{QCAL_MATCH, QCAL_DEL, QCAL_MATCH}, {10, 2, 8}, read10 + std::string(refText + 12, 8), false, 2, 9},
      {{QCAL_MATCH, QCAL_DEL, QCAL_MATCH}, {10, 2, 8}, read10 + std::string(refText + 12, 8), true, 2, 10},
      {{QCAL_MATCH}, {10}, "ACGTTCGTAC", false, 0, 4},
      {{QCAL_DEL, QCAL_MATCH}, {2, 8}, std::string(refText + 2, 8), false, -1, -1},
  };
  for (const Case& c : cases) {
    const int L = int(c.bases.size());
    std::vector<int32_t> e0(static_cast<size_t>(L)), e1(static_cast<size_t>(L)), e2(static_cast<size_t>(L));
    int32_t* err[3] = {e0.data(), e1.data(), e2.data()};
    const int n = markErrors(ref.data(), int(ref.size()), 0, c.kinds.data(), c.lens.data(), int(c.kinds.size()),
                             c.bases.data(), L, c.reverse, err);
    // The return value is the number of errors marked. A leading deletion has no base before it to
    // carry the error, so that case expects none.
    EXPECT_EQ(n, c.at < 0 ? 0 : 1) << c.bases;
    if (c.at >= 0) {
      EXPECT_EQ(err[c.event][c.at], 1) << c.bases << " " << c.reverse;
    }
  }
  // Reference N against A is a substitution error.
  std::vector<uint8_t> withN = ref;
  withN[3] = 4;
  std::vector<int32_t> e0(10), e1(10), e2(10);
  int32_t* err[3] = {e0.data(), e1.data(), e2.data()};
  const int32_t k = QCAL_MATCH, l = 10;
  EXPECT_EQ(markErrors(withN.data(), 24, 0, &k, &l, 1, "ACGAACGTAC", 10, false, err), 1);
  EXPECT_EQ(e0[3], 1);
}

// An uncertain run is widened by one base on each side and its errors are shared equally: bases 10
// to 12 become 9 to 13, and one error gives 1 / 5 = 0.2 each. The error at base 2 lies outside any
// run and stays whole.
TEST(QualCalCount, SpreadErrors) {
  std::vector<uint8_t> unc(20, 0);
  unc[10] = unc[11] = unc[12] = 1;
  std::vector<int32_t> err(20, 0);
  err[11] = 1;
  err[2] = 1;
  std::vector<double> frac(20);
  spreadErrors(unc.data(), 20, err.data(), frac.data());
  for (int i = 0; i < 20; i++) {
    const double want = (i >= 9 && i <= 13) ? 0.2 : i == 2 ? 1.0 : 0.0;
    EXPECT_NEAR(frac[size_t(i)], want, 1e-12) << i;
  }
  // A run reaching the end averages to the last base.
  std::vector<uint8_t> u2 = {0, 0, 1, 1};
  std::vector<int32_t> e2 = {0, 0, 0, 1};
  std::vector<double> f2(4);
  spreadErrors(u2.data(), 4, e2.data(), f2.data());
  EXPECT_NEAR(f2[0], 0.0, 1e-12);
  for (int i = 1; i < 4; i++) EXPECT_NEAR(f2[size_t(i)], 1.0 / 3, 1e-12);
}

TEST(QualCalCount, BaqConfidentAndUncertain) {
  AlignQualBase t;
  // A unique stretch: a read matching it everywhere is certain.
  const std::string ref = "GATTACACGTTGCAGTCATGGCAATTCGAGCTTACGGATC";
  const std::string query = ref.substr(3, 30);
  std::vector<uint8_t> r, q, qual(30, 30);
  for (char ch : ref) r.push_back(qcal_detail::constants().baseCode[uint8_t(ch)]);
  for (char ch : query) q.push_back(qcal_detail::constants().baseCode[uint8_t(ch)]);
  std::vector<int32_t> state(30);
  std::vector<uint8_t> bq(30);
  std::vector<double> buf;
  baqGlocal(t.baq, r.data(), int(r.size()), q.data(), qual.data(), 30, state.data(), bq.data(), buf);
  for (int i = 0; i < 30; i++) {
    // A state holds the reference index above two low bits, which are zero for a matched base. The
    // query starts at reference base 3, so base i must sit at 3 + i.
    EXPECT_EQ(state[size_t(i)], (3 + i) << 2) << i;
    EXPECT_GE(bq[size_t(i)], 30) << i;
  }
}

// A read owning a BI text.
struct BIRead : Read {
  std::string bi;
  // The returned pointer refers to the read's own text and stays valid only while bi is unchanged.
  // An empty bi falls back to the base class.
  const char* biQuals() override { return bi.empty() ? Read::biQuals() : bi.c_str(); }
};

// Holds one Illumina group as row 0 and a short contig. rowOf maps the read group's index to its
// table row, so rg.index and the registration in the constructor must agree.
struct CountFixture {
  AlignQualBase t;
  ReadGroup rg;
  std::string ref;
  std::vector<int32_t> rowOf{0};
  CountFixture() {
    testing::internal::CaptureStderr();
    t.getRGId("g", nullptr, "ILLUMINA");
    testing::internal::GetCapturedStderr();
    rg.id = "g";
    rg.index = 0;
    // 60 bases of unique sequence.
    ref = "GATTACACGTTGCAGTCATGGCAATTCGAGCTTACGGATCCAGTGACTAGGCTTAACGTA";
  }
  // Counts one read over the reference (contig of ref.size() bases).
  void count(Read& r) {
    r.readGroup = &rg;
    QCalReadSummary s;
    summarizeRead(t, r, uint32_t(ref.size()), s);
    std::vector<Read*> reads{&r};
    countReads(t, r.pos, ref.data(), 0, uint32_t(ref.size()), {}, reads, uint32_t(ref.size()), rowOf);
  }
  // Returns the total cell of event e, or null while nothing has been counted into the row, which
  // is why the cases assert it before reading from it.
  QCalDataUnit* total(int e) { return t.cells[0] ? t.cells[0] + t.blockOffset(e) : nullptr; }
};

TEST(QualCalCount, ReadCases) {
  {  // quality 5 skipped, 6 counted; read N skipped
    CountFixture f;
    std::string bases = f.ref.substr(10, 20);
    bases[7] = 'N';
    auto o = makeRead("q", 10, "20M", bases, 30);
    o->qualStore[3] = 5;
    o->qualStore[4] = 6;
    f.count(o->r);
    ASSERT_TRUE(f.total(0));
    // Of 20 bases, the N and the base of quality 5 drop out, leaving 18.
    EXPECT_EQ(f.total(0)->observations, 18);
    EXPECT_EQ(f.total(0)->errors, 0u);
    EXPECT_EQ(f.t.cells[0][1 + 6].observations, 1);
    EXPECT_EQ(f.t.cells[0][1 + 5].observations, 0);
  }
  {  // a deletion right after a leading soft clip gives no error
    CountFixture f;
    // The deletion takes reference bases 12 and 13, so the matched part starts at 14. The five
    // clipped bases are not counted, which leaves 20 observations.
    auto o = makeRead("d", 12, "5S2D20M", "TTTTT" + f.ref.substr(14, 20), 30);
    f.count(o->r);
    ASSERT_TRUE(f.total(2));
    EXPECT_EQ(f.total(2)->observations, 20);
    EXPECT_EQ(f.total(2)->errors, 0u);
    EXPECT_EQ(f.total(0)->errors, 0u);
  }
  {  // one mismatch: its error, spread or not, sums to one
    CountFixture f;
    std::string bases = f.ref.substr(10, 30);
    bases[15] = bases[15] == 'A' ? 'C' : 'A';
    auto o = makeRead("m", 10, "30M", bases, 30);
    f.count(o->r);
    ASSERT_TRUE(f.total(0));
    // The tolerance covers the rounding of the fractional shares to scaled integers.
    EXPECT_NEAR(f.total(0)->errorCount(), 1.0, 1e-6);
    EXPECT_EQ(f.total(0)->observations, 30);
  }
  {  // one aligned base with a mismatch
    CountFixture f;
    auto o = makeRead("one", 10, "1M", f.ref[10] == 'A' ? "C" : "A", 30);
    testing::internal::CaptureStderr();
    f.count(o->r);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning: query length is 1. Skip this read\n");
    // The read is dropped before any cell is touched, so the row has not even been allocated.
    EXPECT_FALSE(f.t.cells[0]);
  }
  {  // near the contig end: dropped with a mismatch, counted without
    CountFixture f;
    // The read ends at base 58 of a 60-base contig. Both reads share place and qualities and
    // differ only in the mismatch; the count staying at 19 shows that the second added nothing.
    std::string bases = f.ref.substr(40, 19);
    auto clean = makeRead("c", 40, "19M", bases, 30);
    f.count(clean->r);
    ASSERT_TRUE(f.total(0));
    EXPECT_EQ(f.total(0)->observations, 19);
    bases[5] = bases[5] == 'A' ? 'C' : 'A';
    auto dirty = makeRead("e", 40, "19M", bases, 30);
    f.count(dirty->r);
    EXPECT_EQ(f.total(0)->observations, 19);
  }
  {  // a BI character above ']' reaches only the event-total cell
    CountFixture f;
    auto o = makeRead("bi", 10, "20M", f.ref.substr(10, 20), 30);
    BIRead r;
    // Copies only the Read part of the built read; the BI text is set separately below.
    static_cast<Read&>(r) = o->r;
    r.bi = std::string(20, 'N');
    // The character ^ has code 94, one above the last quality index 93. The event total still
    // counts all 20 bases, but the cell for N (78) gets only 19.
    r.bi[10] = '^';
    f.count(r);
    ASSERT_TRUE(f.total(1));
    EXPECT_EQ(f.total(1)->observations, 20);
    EXPECT_EQ(f.t.cells[0][f.t.blockOffset(1) + 1 + 78].observations, 19);
  }
}

TEST(QualCalBinary, RoundTripAndMerge) {
  AlignQualBase t;
  fillTable(t);
  const std::string path = tempPath(".bin");
  FILE* f = std::fopen(path.c_str(), "wb");
  t.writeBinary(f);
  std::fclose(f);
  // The fixed layout: argument block, geometry, one row, key lists.
  const std::string bytes = slurp(path);
  std::string args;
  t.writeArguments(args);
  ASSERT_GT(bytes.size(), args.size() + 44);
  EXPECT_EQ(bytes.compare(0, args.size(), args), 0);
  // The sizes of the argument fields in written order, with no padding between them. Adding or
  // resizing an argument changes this sum and the offset of all that follows.
  EXPECT_EQ(args.size(), 4 + 4 + 4 + 4 + 1 + 4 + 4 + 1 + 1 + 4 + 4 + 1 + 1 + 4 + 8 + 1 + 4 + 4 + 1u);
  // After the arguments come ten geometry integers, the row count, the key with its length, 296667
  // cells of 32 bytes, and the key lists. The cell count covers all three event blocks; the
  // substitution block alone is 1 + 94 + 94 * 17 + 94 * 1002 = 95881.
  EXPECT_EQ(bytes.size(), args.size() + 4 * 10 + 4 + (4 + 4) + 296667 * 32 + 4 + (4 + 4) + 4 + (4 + 2) * 2);

  AlignQualBase m;
  std::vector<QCalDataUnit*> arrays;
  // The first file sets up the empty table and later ones must match it. Loading only fills the
  // arrays; addLoadedCounts then adds them to the cells.
  ASSERT_TRUE(m.readPartialTable(path, true, arrays));
  m.addLoadedCounts(arrays);
  ASSERT_TRUE(m.readPartialTable(path, false, arrays));
  m.addLoadedCounts(arrays);
  // Reading the same file twice doubles the counts but must not repeat the row or its IDs, as rows
  // are joined by key.
  ASSERT_EQ(m.rows.size(), 1u);
  EXPECT_EQ(m.rows[0].key, "PUU1");
  EXPECT_EQ(m.keyIds["PUU1"], (std::vector<std::string>{"r1", "r2"}));
  for (int i = 0; i < t.geo.rowCells; i++) {
    // Exact equality is possible because errors are scaled integers, so merging adds no rounding.
    ASSERT_EQ(m.cells[0][i].observations, 2 * t.cells[0][i].observations) << i;
    ASSERT_EQ(m.cells[0][i].errors, 2 * t.cells[0][i].errors) << i;
  }

  // Damaged and foreign files.
  const std::string cut = tempPath(".bin");
  // The cell data alone takes 296667 * 32 = 9493344 bytes, so the cut falls inside the row, after
  // an intact header. The temporary stream closes at the end of the statement, so the file is
  // complete before it is read.
  std::ofstream(cut, std::ios::binary) << bytes.substr(0, 5000000);
  AlignQualBase other;
  fillTable(other);
  other.setMaxCycle(600);
  // Rows must be re-made for the new geometry.
  const std::string foreign = tempPath(".bin");
  {
    AlignQualBase o2;
    // The cycle maximum comes before fillTable because it fixes the row size. The file is valid in
    // itself and differs only in its geometry.
    o2.setMaxCycle(600);
    fillTable(o2);
    FILE* g = std::fopen(foreign.c_str(), "wb");
    o2.writeBinary(g);
    std::fclose(g);
  }
  const std::string rows31 = tempPath(".bin");
  {
    // Keeps the valid arguments and geometry, so the row count that follows is the first wrong
    // value the reader meets.
    std::string b = bytes.substr(0, args.size() + 40);
    uint8_t n[4] = {0, 0, 0, 0x80};  // -2^31 as a row count, then 2^31 - 1
    b.append(reinterpret_cast<char*>(n), 4);
    // Filler after the count, so the file does not simply end there. The expected message is a
    // mismatch, not an unexpected end.
    for (int i = 0; i < 1000; i++) b.push_back(char(i * 37 + 11));
    std::ofstream(rows31, std::ios::binary) << b;
    n[3] = 0x7f;
    n[0] = n[1] = n[2] = 0xff;
    b.replace(args.size() + 40, 4, reinterpret_cast<char*>(n), 4);
    std::ofstream(rows31 + "b", std::ios::binary) << b;
  }
  const struct {
    std::string file;
    bool first;
    std::string message;
  } bad[] = {
      {cut, false, "File " + cut + " terminated unexpectedly"},
      {foreign, false, "QualCal: partial table " + foreign + " does not match the other partial tables"},
      {rows31, true, "QualCal: partial table " + rows31 + " does not match the other partial tables"},
      {rows31 + "b", true, "QualCal: partial table " + rows31 + "b does not match the other partial tables"},
      {"/nonexistent/p.bin", true, "Error: Failed to open file /nonexistent/p.bin: No such file or directory"},
  };
  for (const auto& c : bad) {
    AlignQualBase into;
    std::vector<QCalDataUnit*> got;
    if (!c.first) {
      // A case that is not first needs a good table loaded beforehand, or there would be nothing
      // for the bad file to differ from.
      ASSERT_TRUE(into.readPartialTable(path, true, got));
    }
    into.addLoadedCounts(got);
    std::string error;
    EXPECT_FALSE(into.readPartialTable(c.file, c.first, got, &error)) << c.file;
    EXPECT_EQ(error, c.message);
    // A failed read must leave no arrays behind, even when it broke off in the middle of a row as
    // with the cut file.
    EXPECT_TRUE(got.empty());
  }
  for (const std::string& p : {path, cut, foreign, rows31, rows31 + "b"}) std::remove(p.c_str());
}

}  // namespace
// One mismatch with Q40 bases in unique sequence: every base stays at its
// place and only the mismatch's close neighbours lose confidence (a fault in
// the backward scaling once moved ten bases off their places).
TEST(QualCalCount, BaqSingleMismatch) {
  AlignQualBase t;
  std::string ref;
  // A fixed seed gives the same reference on each run. The base is taken from bits 16 and 17
  // because the lowest bits of such a generator repeat after a few steps.
  uint32_t x = 12345;
  for (int i = 0; i < 106; i++) {
    x = x * 1103515245 + 12345;
    ref.push_back("ACGT"[(x >> 16) & 3]);
  }
  // The reference extends three bases beyond the query on either side (3 + 100 + 3 = 106).
  std::string query = ref.substr(3, 100);
  query[50] = query[50] == 'A' ? 'C' : 'A';
  std::vector<uint8_t> r, q, qual(100, 40);
  for (char ch : ref) r.push_back(qcal_detail::constants().baseCode[uint8_t(ch)]);
  for (char ch : query) q.push_back(qcal_detail::constants().baseCode[uint8_t(ch)]);
  std::vector<int32_t> state(100);
  std::vector<uint8_t> bq(100);
  std::vector<double> buf;
  baqGlocal(t.baq, r.data(), int(r.size()), q.data(), qual.data(), 100, state.data(), bq.data(), buf);
  for (int i = 0; i < 100; i++) {
    EXPECT_EQ(state[size_t(i)], (3 + i) << 2) << i;
    // Confidence must stay at the full 40 except in bases 45 to 52 around the mismatch; the last
    // five bases are left unchecked.
    if (i < 45 || (i > 52 && i < 95)) {
      EXPECT_GE(bq[size_t(i)], 40) << i;
    }
  }
  EXPECT_LT(bq[50], 40);
}

namespace {

// A merged header without read groups (the driver refuses such inputs
// before any algorithm is built): the algorithm counts nothing and writes
// empty tables.
TEST(QualCalAlgo, NoReadGroups) {
  FAHandle ref(std::string(QV_TESTDATA_DIR) + "/ref.fa");
  ReadCache cache(std::vector<BAMHandle*>{});
  DriverContext ctx;
  ctx.mode = kModeTraversal;
  ctx.reference = &ref;
  ctx.reads = &cache;
  const std::string out = tempPath(".txt");
  std::vector<std::string> words = {"QualCal", out};
  // The argument pointers refer to the strings in words, so words must not change or go away while
  // argv is in use.
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  testing::internal::CaptureStderr();
  // The message comes from the constructor, so the capture has to start before the algorithm is
  // built.
  QualCal algo(&ctx, int(argv.size()), argv.data());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "QualCal: No read group in input bam files, skipped\n");
  EXPECT_TRUE(algo.table.rows.empty());
  // The output file is read only after finish, which writes the tables even when nothing was
  // counted.
  algo.finish();
  const std::string text = slurp(out);
  EXPECT_NE(text.find("#:QUORVANE_QCAL_TABLE:6:0\n#:QUORVANE_QCAL_TABLE:RecalTable0:\n"), std::string::npos);
  EXPECT_NE(text.find("#:QUORVANE_QCAL_TABLE:8:0\n#:QUORVANE_QCAL_TABLE:RecalTable2:\n"), std::string::npos);
  std::remove(out.c_str());
}

}  // namespace
