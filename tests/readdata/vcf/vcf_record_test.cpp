#include "readdata/vcf/vcf_record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "readdata/vcf/gq_block.h"
#include "readdata/vcf/vcf_mem_handle.h"

namespace {

std::string printed(const VCFRecord& r, const std::vector<std::string>& samples = {}) {
  MemIOHandle out;
  r.print(&out, samples);
  return out.data();
}

Allele bases(const char* s, int extra = 0) { return {s, static_cast<int32_t>(strlen(s)), extra}; }

// A site on chr1 at 1-based POS 100 with REF A; tests change what they check.
VCFRecord site() {
  VCFRecord r;
  r.ref = bases("A");
  r.chrom = "chr1";
  r.pos = 99;
  return r;
}

struct PrintCase {
  const char* name;
  std::function<void(VCFRecord&)> fill;
  const char* line;  // expected, without the newline
};

TEST(VCFRecordPrint, SiteColumns) {
  static const char* kRefLower = "acgtn";
  static const char* kRefIupac = "ACRT";
  static const char* kAltLower = "acg";
  static const char* kRefATT = "ATT";
  const PrintCase cases[] = {
      {"all missing", [](VCFRecord&) {}, "chr1\t100\t.\tA\t.\t.\t.\t."},
      {"empty chrom", [](VCFRecord& r) { r.chrom.clear(); }, ".\t100\t.\tA\t.\t.\t.\t."},
      {"id", [](VCFRecord& r) { r.id = "rs1"; }, "chr1\t100\trs1\tA\t.\t.\t.\t."},
      {"ref upper-cased", [](VCFRecord& r) { r.ref = bases(kRefLower); },
       "chr1\t100\t.\tACGTN\t.\t.\t.\t."},
      {"iupac to N", [](VCFRecord& r) { r.ref = bases(kRefIupac); },
       "chr1\t100\t.\tACNT\t.\t.\t.\t."},
      {"alt as stored", [](VCFRecord& r) { r.alts = {bases(kAltLower)}; },
       "chr1\t100\t.\tA\tacg\t.\t.\t."},
      {"alt with trailing ref",
       [](VCFRecord& r) {
         r.ref = bases(kRefATT);
         r.alts = {bases("A", 2), bases("G", 3), bases("C", 5)};
       },
       "chr1\t100\t.\tATT\tATT,G,C\t.\t.\t."},
      {"symbolic", [](VCFRecord& r) { r.alts = {SPAN_DEL_ALLELE, NON_REF_ALLELE}; },
       "chr1\t100\t.\tA\t*,<NON_REF>\t.\t.\t."},
      {"qual 3.14159", [](VCFRecord& r) { r.qual = 3.14159; }, "chr1\t100\t.\tA\t.\t3.14\t.\t."},
      {"qual 0", [](VCFRecord& r) { r.qual = 0; }, "chr1\t100\t.\tA\t.\t0.00\t.\t."},
      {"qual 1234.5", [](VCFRecord& r) { r.qual = 1234.5; }, "chr1\t100\t.\tA\t.\t1234.50\t.\t."},
      {"qual rounding", [](VCFRecord& r) { r.qual = 2.675; }, "chr1\t100\t.\tA\t.\t2.67\t.\t."},
      {"filters in order",
       [](VCFRecord& r) {
         r.addFilter("LowQual");
         r.addFilter("PASS");
         r.addFilter("LowQual");
       },
       "chr1\t100\t.\tA\t.\t.\tLowQual;PASS;LowQual\t."},
      {"info byte order, flag, numbers",
       [](VCFRecord& r) {
         r.addInfo("MQ", 60.0);
         r.addInfo("END", 200);
         r.addInfo("AC", 1);
         r.addInfo("AC", 2);
         r.addInfo("DP", "%d", 17);
         r.setInfoFlag("DB", true);
         r.addInfo("af", "%.3f", 0.5);
       },
       "chr1\t100\t.\tA\t.\t.\t.\tAC=1,2;DB;DP=17;END=200;MQ=60.00;af=0.500"},
      {"pos beyond 2^31", [](VCFRecord& r) { r.pos = 3000000000u; },
       "chr1\t3000000001\t.\tA\t.\t.\t.\t."},
  };
  for (const PrintCase& c : cases) {
    VCFRecord r = site();
    c.fill(r);
    EXPECT_EQ(printed(r), std::string(c.line) + "\n") << c.name;
  }
}

// QUAL must match "%4.2f" exactly, rounding and padding included.
TEST(VCFRecordPrint, QualMatchesPrintf) {
  const double values[] = {0.005, 0.015, 1.005, 2.675, 99.995, -1.5, 1e-9, 123456789.125,
                           1e300, -0.0, INFINITY, 7.0 / 3.0};
  for (double q : values) {
    VCFRecord r = site();
    r.qual = q;
    char expect[512];
    snprintf(expect, sizeof expect, "chr1\t100\t.\tA\t.\t%4.2f\t.\t.\n", q);
    EXPECT_EQ(printed(r), expect) << q;
  }
}

// A negative value that rounds to zero prints as zero without a sign in
// every "%.Nf" value (annotations such as MQRankSum use "%.3f" and "%.2f"):
// "-0.000" would read as a negative value.
TEST(VCFRecord, FixedValuesRoundingToZeroHaveNoSign) {
  struct Case {
    const char* format;
    double value;
    const char* text;
  } cases[] = {
      {"%.3f", -0.0, "0.000"},      {"%.3f", -0.0004, "0.000"},  {"%.3f", -1e-300, "0.000"},
      {"%.2f", -0.004, "0.00"},     {"%.2f", -0.0, "0.00"},      {"%.0f", -0.4, "0"},
      {"%.3f", -0.0006, "-0.001"},  {"%.2f", -0.006, "-0.01"},   {"%.3f", 0.0004, "0.000"},
      {"%.3f", -12.5, "-12.500"},
  };
  for (const Case& c : cases) {
    VCFRecord r;
    r.addInfo("X", c.format, c.value);
    r.addFormat("S", "X", c.format, c.value);
    EXPECT_EQ(r.getInfo("X").at(0), c.text) << c.format << " " << c.value;
    EXPECT_EQ(r.getFormat("S", "X").at(0), c.text) << c.format << " " << c.value;
    EXPECT_EQ(formatFixed(c.value, c.format[2] - '0'), c.text) << c.format << " " << c.value;
  }
  VCFRecord r;
  r.addInfo("D", -0.001);  // the "%.2f" form of addInfo
  EXPECT_EQ(r.getInfo("D").at(0), "0.00");
}

// Values formatted for INFO and FORMAT match printf's text for the common
// formats too, rounding, signs, limits and non-finite values included; only
// the sign of a "%.Nf" zero is left out (above).
TEST(VCFRecord, FormattedValuesMatchPrintf) {
  const double reals[] = {0.0005, 0.0015, 1.0005, 2.675, -0.0, -0.0004, 0.125, 1e300, -1e-300,
                          123456789.98765, NAN, -NAN, INFINITY, -INFINITY, 7.0 / 3.0};
  const char* realFormats[] = {"%.0f", "%.2f", "%.3f", "%.4f", "%.9f", "%f", "%.10f", "%g"};
  char expect[512];
  for (const char* f : realFormats) {
    for (double v : reals) {
      VCFRecord r;
      r.addInfo("X", f, v);
      snprintf(expect, sizeof expect, f, v);
      const bool fixed = f[1] == '.' && f[3] == 'f';
      if (fixed && expect[0] == '-' && std::strspn(expect + 1, "0.") == std::strlen(expect + 1))
        std::memmove(expect, expect + 1, std::strlen(expect));
      EXPECT_EQ(r.getInfo("X").at(0), expect) << f << " " << v;
    }
  }
  for (int v : {0, -1, 7, INT32_MAX, INT32_MIN}) {
    VCFRecord r;
    r.addFormat("S", "D", "%d", v);
    r.addFormat("S", "U", "%u", unsigned(v));
    r.addInfo("L", "%lld", static_cast<long long>(v) * 4294967296LL);
    snprintf(expect, sizeof expect, "%d", v);
    EXPECT_EQ(r.getFormat("S", "D").at(0), expect);
    snprintf(expect, sizeof expect, "%u", unsigned(v));
    EXPECT_EQ(r.getFormat("S", "U").at(0), expect);
    snprintf(expect, sizeof expect, "%lld", static_cast<long long>(v) * 4294967296LL);
    EXPECT_EQ(r.getInfo("L").at(0), expect);
  }
  VCFRecord r;
  r.addInfo("S", "%s", "0/1");
  r.addInfo("S", "%s", "");
  r.addInfo("S", "%s:%d", "a", 3);
  r.addInfo("S", "%5d", 42);
  EXPECT_EQ(r.getInfo("S"), (VCFRecord::ValueList{"0/1", "", "a:3", "   42"}));
}

TEST(VCFRecordPrint, FormatColumns) {
  const std::vector<std::string> two = {"S1", "S2"};
  struct Case {
    const char* name;
    std::function<void(VCFRecord&)> fill;
    std::vector<std::string> samples;
    const char* tail;  // the columns after INFO
  } cases[] = {
      {"keys GT first then byte order",
       [](VCFRecord& r) {
         r.addFormat("S1", "PL", 0);
         r.addFormat("S1", "PL", 30);
         r.addFormat("S1", "GQ", 30);
         r.addFormat("S1", "GT", "%s", "0/1");
         r.addFormat("S1", "AD", "%d,%d", 3, 4);
       },
       {"S1"},
       "GT:AD:GQ:PL\t0/1:3,4:30:0,30"},
      {"missing sample", [](VCFRecord& r) { r.addFormat("S1", "GT", "%s", "0/1"); }, two,
       "GT\t0/1\t./."},
      {"sample lacking GT",
       [](VCFRecord& r) {
         r.addFormat("S1", "GT", "%s", "1/1");
         r.addFormat("S2", "DP", 7);
       },
       two, "GT:DP\t1/1:.\t./.:7"},
      {"no format data at all", [](VCFRecord&) {}, two, "GT\t./.\t./."},
      {"keys of unlisted samples count",
       [](VCFRecord& r) {
         r.addFormat("S1", "GT", "%s", "0/0");
         r.addFormat("X", "MIN_DP", 3);
       },
       {"S1"}, "GT:MIN_DP\t0/0:."},
      {"sample entry without keys",
       [](VCFRecord& r) {
         r.addFormat("S1", "DP", 3);
         r.removeFormat("S1", "DP");
         r.addFormat("S2", "DP", 4);
       },
       two, "DP\t./.\t4"},
  };
  for (const Case& c : cases) {
    VCFRecord r = site();
    c.fill(r);
    EXPECT_EQ(printed(r, c.samples), std::string("chr1\t100\t.\tA\t.\t.\t.\t.\t") + c.tail + "\n")
        << c.name;
  }
  // Without samples the FORMAT data is not written: exactly eight columns.
  VCFRecord r = site();
  r.addFormat("S1", "GT", "%s", "0/1");
  std::string line = printed(r);
  EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 7);
}

TEST(VCFRecord, ValuesAndLookups) {
  VCFRecord r = site();
  // Values longer than the first formatting attempt are kept whole.
  std::string longValue(300, 'x');
  r.addInfo("LONG", "%s", longValue.c_str());
  EXPECT_EQ(r.getInfo("LONG").at(0), longValue);
  EXPECT_EQ(&r.getInfo("ABSENT"), &EMPTY_VALUE_LIST);
  EXPECT_EQ(&r.getFormat("S1", "GT"), &EMPTY_VALUE_LIST);
  r.addInfo("K", 1);
  r.setInfoFlag("K", true);
  EXPECT_TRUE(r.getInfo("K").empty());
  EXPECT_EQ(r.info.count("K"), 1u);
  r.setInfoFlag("K", false);
  EXPECT_EQ(r.info.count("K"), 0u);
  r.removeInfo("ABSENT");
  r.addFormat("S1", "DP", 5);
  r.removeFormat("S1", "DP");
  r.removeFormat("S9", "DP");
  EXPECT_EQ(r.format.count("S1"), 1u);
  r.addFilter("F");
  EXPECT_TRUE(r.hasFilter("F"));
  EXPECT_FALSE(r.hasFilter("G"));
  const char* refBases = r.ref.bases;
  r.alts.push_back(NON_REF_ALLELE);
  r.clear();
  EXPECT_TRUE(std::isnan(r.qual));
  EXPECT_TRUE(r.alts.empty() && r.info.empty() && r.format.empty() && r.filters.empty());
  EXPECT_EQ(r.pos, 0u);
  EXPECT_EQ(r.ref.bases, refBases);  // REF is the caller's to set
}

TEST(Allele, SymbolicLookup) {
  EXPECT_EQ(*lookupSymbolicAllele("<*:DEL>", 7), 4);
  EXPECT_EQ(*lookupSymbolicAllele("<NON_REF>", 9), 14);
  EXPECT_EQ(*lookupSymbolicAllele("<DUP>", 5), 0);
  EXPECT_EQ(*lookupSymbolicAllele("<NON_REF", 8), 0);  // a prefix is not the name
  EXPECT_EQ(lookupSymbolicAllele("<NON_REF>", 9), NON_REF_ALLELE.bases);
  EXPECT_TRUE(isSymbolicAllele(NON_REF_ALLELE));
  EXPECT_FALSE(isSymbolicAllele(SPAN_DEL_ALLELE));
  EXPECT_EQ(EMPTY_ALLELE.length, 0);
  // An unnamed code never puts a control byte into the text.
  VCFRecord r = site();
  r.alts = {Allele{lookupSymbolicAllele("<DUP>", 5), 1, 0}};
  EXPECT_EQ(printed(r), "chr1\t100\t.\tA\t.\t.\t.\t.\n");
}

TEST(VCFRecord, WriteFailureStaysInStream) {
  MemIOHandle out;
  out.failWrites();
  site().print(&out, {"S1"});
  EXPECT_NE(out.error(), 0);
}

GQBlock block(std::vector<int32_t> dp, std::vector<int32_t> pl) {
  GQBlock b;
  b.gqLow = 20;
  b.gqHigh = 30;
  b.begin = 99;
  b.end = 99 + static_cast<uint32_t>(dp.size());
  b.dp = dp;
  b.gq.assign(dp.size(), 25);
  if (!dp.empty()) {
    b.bases.assign(1, 'g');
    b.bases.push_back('c', dp.size() - 1);
  }
  b.minPL = pl;
  return b;
}

TEST(VCFRecord, ReferenceBlockRecord) {
  GQBlock b = block({5, 9, 7, 3}, {0, 30, 450});
  VCFRecord r(b, "chr1", "S1");
  EXPECT_EQ(r.end, 103u);
  EXPECT_EQ(printed(r, {"S1"}),
            "chr1\t100\t.\tG\t<NON_REF>\t.\t.\tEND=103\tGT:DP:GQ:MIN_DP:PL\t0/0:7:30:3:0,30,450\n");
  EXPECT_EQ(b.dp.values(), (std::vector<int32_t>{5, 9, 7, 3}));  // the block is left as it was

  // DP is the upper median and MIN_DP the smallest, over runs of depths.
  struct DepthCase {
    std::vector<std::pair<int32_t, size_t>> runs;
    const char* dpMin;
  } depths[] = {
      {{{30, 1000}, {5, 999}, {40, 2}}, "30:30:5"},
      {{{8, 3}, {2, 2}, {9, 1}}, "8:30:2"},
      {{{8, 3}, {2, 3}}, "8:30:2"},
      {{{-1, 2}, {4, 1}}, "-1:30:-1"},
  };
  for (const DepthCase& c : depths) {
    GQBlock d = block({}, {0, 30, 450});
    for (const auto& [v, n] : c.runs) {
      d.dp.push_back(v, n);
      d.gq.push_back(25, n);
      d.bases.push_back('g', n);
    }
    d.end = d.begin + uint32_t(d.dp.size());
    const std::string line = printed(VCFRecord(d, "chr1", "S1"), {"S1"});
    EXPECT_NE(line.find(std::string("\t0/0:") + c.dpMin + ":0,30,450\n"), std::string::npos) << line;
  }

  struct Case {
    std::vector<int32_t> pl;
    const char* sample;
  } cases[] = {
      {{0, 120}, "0:5:99:5:0,120"},       // GQ capped at 99
      {{40, 10, 15}, "0/0:5:5:5:40,10,15"},  // two smallest PLs decide
      {{0}, "./.:5:99:5:0"},              // single PL: no GT
      {{}, "./.:5:0:5"},                  // no PL
  };
  for (const Case& c : cases) {
    GQBlock one = block({5}, c.pl);
    EXPECT_EQ(printed(VCFRecord(one, "chr1", "S1"), {"S1"}),
              std::string("chr1\t100\t.\tG\t<NON_REF>\t.\t.\tEND=100\t") +
                  (c.pl.empty() ? "GT:DP:GQ:MIN_DP" : "GT:DP:GQ:MIN_DP:PL") + "\t" + c.sample +
                  "\n");
  }
}

// An engine fills one record, prints it and clears it, record after record:
// whatever earlier records left in the kept tables (samples, keys, values)
// must never show in a later line. Each fill printed after the others on a
// reused record equals the same fill on a fresh record.
TEST(VCFRecord, ReusedRecordPrintsAsAFreshOne) {
  std::vector<std::string> many;
  for (int i = 0; i < 150; ++i) many.push_back("S" + std::to_string(i));
  const std::vector<std::function<void(VCFRecord&)>> fills = {
      [&](VCFRecord& r) {  // every sample, header order
        for (size_t i = 0; i < many.size(); ++i) {
          r.addFormat(many[i].c_str(), "GT", "%s", i % 3 ? "0/1" : "1/1");
          r.addFormat(many[i].c_str(), "DP", int(i));
          for (int pl : {0, 30, int(i)}) r.addFormat(many[i].c_str(), "PL", pl);
        }
        r.addInfo("DP", 7);
      },
      [&](VCFRecord& r) {  // a few samples, reverse order, other keys, one removed
        for (size_t i = many.size(); i-- > 0;)
          if (i % 40 == 1) r.addFormat(many[i].c_str(), "AD", "%d,%d", int(i), 2);
        r.removeFormat("S41", "AD");
        r.setInfoFlag("DB", true);
      },
      [&](VCFRecord& r) {  // more INFO keys than a scanned table holds, added out of order
        for (int k = 40; k-- > 0;) r.addInfo(("K" + std::to_string(k * 7 % 40)).c_str(), k);
        r.removeInfo("K3");
        r.addFormat("S0", "GT", "%s", "0|1");
        r.addFormat("S149", "MIN_DP", 3);
      },
      [](VCFRecord&) {},
      [&](VCFRecord& r) {  // values longer than a string keeps inline
        r.addFormat("S2", "GT", "%s", "0/1");
        r.addFormat("S2", "XL", "%s", std::string(40, 'x').c_str());
        r.addInfo("DP", "%s", std::string(30, '9').c_str());
      },
  };
  VCFRecord reused = site();
  for (int round = 0; round < 2; ++round) {
    for (size_t f = 0; f < fills.size(); ++f) {
      VCFRecord fresh = site();
      fills[f](fresh);
      reused.clear();
      reused.chrom = "chr1";
      reused.pos = 99;
      fills[f](reused);
      EXPECT_EQ(printed(reused, many), printed(fresh, many)) << "fill " << f << " round " << round;
      EXPECT_EQ(reused.format.size(), fresh.format.size()) << "fill " << f;
      EXPECT_EQ(reused.info.size(), fresh.info.size()) << "fill " << f;
    }
  }
}

// A value list handed out stays valid while other samples and keys are
// added, as it did when the values lived in ordered maps.
TEST(VCFRecord, ValueListsStayPutWhileOthersAreAdded) {
  VCFRecord r;
  r.addFormat("S0", "GT", "%s", "0/1");
  r.addInfo("DP", 3);
  const VCFRecord::ValueList& gt = r.getFormat("S0", "GT");
  const VCFRecord::ValueList& dp = r.getInfo("DP");
  for (int i = 1; i < 500; ++i) r.addFormat(("S" + std::to_string(i)).c_str(), "GT", "%s", "0/0");
  for (int k = 0; k < 100; ++k) {
    r.addFormat("S0", ("F" + std::to_string(k)).c_str(), k);
    r.addInfo(("I" + std::to_string(k)).c_str(), k);
  }
  EXPECT_EQ(&gt, &r.getFormat("S0", "GT"));
  EXPECT_EQ(gt, (VCFRecord::ValueList{"0/1"}));
  EXPECT_EQ(&dp, &r.getInfo("DP"));
  EXPECT_EQ(dp, (VCFRecord::ValueList{"3"}));
}

}  // namespace
