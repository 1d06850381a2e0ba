// Annotation tables, registries, builders and raw-value accumulators.
#include <gtest/gtest.h>

#include <algorithm>

#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include "algo/annotator/annotator.h"
#include "algo/annotator/raw_data.h"
#include "readdata/io/iohandle.h"
#include "readdata/vcf/vcf_header.h"
#include "test_tmp.h"
#include "test_paths.h"

namespace {

// Reads in binary so that comparisons are byte for byte. A file that cannot be opened gives an
// empty text, which is why the golden text is checked for being non-empty before it is compared.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The tests compare registry entries with these addresses, so a new standard builder has to be
// listed here to be covered.
std::vector<AnnotatorBuilder*> standardBuilders() {
  return {&ALLELE_COUNT_BUILDER, &COVERAGE_BUILDER, &GQSTAT_BUILDER, &INBREEDING_BUILDER,
          &MQZERO_BUILDER,       &RANKSUM_BUILDER,  &STRANDBIAS_BUILDER};
}

// Every standard annotator with all of its table names enabled.
std::vector<std::unique_ptr<Annotator>> allAnnotators() {
  std::vector<std::unique_ptr<Annotator>> out;
  for (AnnotatorBuilder* b : standardBuilders()) {
    std::unique_ptr<Annotator> a(b->createAnnotator(false));
    // The table ends at the entry whose id is null. The kind of each entry decides whether its
    // name is enabled for INFO or for FORMAT.
    for (const AnnotationTableEntry* e = a->table; e->id; ++e)
      (e->kind == ANNOTATION_INFO ? a->infoNames : a->formatNames).insert(e->id);
    out.push_back(std::move(a));
  }
  return out;
}

std::string headerText(VCFHeader& h, const std::string& path) {
  std::unique_ptr<IOHandle> out(IOHandle::create(path.c_str(), "w"));
  EXPECT_TRUE(out);
  h.write(out.get());
  // The file has to be closed before it is read back, or buffered text could be absent from the
  // result.
  EXPECT_EQ(out->close(), 0);
  return slurp(path);
}

TEST(AnnotationHeader, AllDefinitionsMatchGoldenAndBcftools) {
  VCFHeader h;
  // The base form: the subclasses' GVCF name swaps would hide half the table.
  for (auto& a : allAnnotators()) a->Annotator::addHeaderLines(h);
  qv_test::ScopedTempDir dir("qv_annot_");
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir.file("annotations.vcf");
  const std::string text = headerText(h, path);
  const std::string golden = slurp(std::string(QV_SRC_DIR) + "/tests/data/annotator/annotations.vcf");
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(text, golden);
  // One line is spelled out here so that it is held to a fixed text even when the golden file is
  // regenerated.
  EXPECT_NE(text.find("##INFO=<ID=MQ0,Number=1,Type=Integer,Description=\"Number of MAPQ == 0 reads\">"),
            std::string::npos);
  // The status is 0 only if bcftools runs and accepts the header, so the test needs bcftools on
  // the PATH.
  EXPECT_EQ(system(("bcftools view -h " + path + " >/dev/null").c_str()), 0) << "bcftools rejects " << path;
}

// The header starts with a DP of the wrong type from elsewhere. If DP is enabled, the annotator's
// own Integer definition must take its place; if only other names are enabled, the stale DP must
// vanish, since no annotator will fill it. The unrelated name Other must survive both cases.
TEST(AnnotationHeader, ForeignDefinitionIsReplacedOrRemoved) {
  struct Case {
    std::vector<std::string> enabled;
    const char* wantDP;  // null: no DP definition at all
  };
  const Case cases[] = {
      {{"DP", "MQ"}, "\"Combined depth across samples\""},
      {{"MQ", "QD"}, nullptr},
  };
  for (const Case& c : cases) {
    VCFHeader h;
    h.addInfo("DP", "1", "String", "\"x\"");
    h.addInfo("Other", "1", "String", "\"kept\"");
    std::unique_ptr<Annotator> a(COVERAGE_BUILDER.createAnnotator(false));
    for (const auto& n : c.enabled) a->infoNames.insert(n);
    a->addHeaderLines(h);
    const char *num, *type, *desc;
    if (c.wantDP) {
      ASSERT_TRUE(h.getInfo("DP", &num, &type, &desc));
      EXPECT_STREQ(type, "Integer");
      EXPECT_STREQ(desc, c.wantDP);
    } else {
      EXPECT_FALSE(h.getInfo("DP", &num, &type, &desc));
    }
    EXPECT_TRUE(h.getInfo("Other", &num, &type, &desc));
  }
}

TEST(AnnotationRegistry, HoldsEveryTableNameWithItsBuilder) {
  // Callers register names of their own too (every library is linked
  // whole): count the standard builders' entries.
  auto standard = [](const std::map<std::string, AnnotatorBuilder*>& registry) {
    // Entries are counted by builder address rather than by name, so names registered with other
    // builders do not disturb the totals.
    const auto builders = standardBuilders();
    size_t n = 0;
    for (const auto& entry : registry)
      n += std::find(builders.begin(), builders.end(), entry.second) != builders.end();
    return n;
  };
  // These totals count distinct names in the registries. Adding or removing a table name of a
  // standard builder changes them, and the number here has to follow.
  EXPECT_EQ(standard(infoAnnotationRegistry()), 37u);
  EXPECT_EQ(standard(formatAnnotationRegistry()), 3u);
  for (AnnotatorBuilder* b : standardBuilders()) {
    std::unique_ptr<Annotator> a(b->createAnnotator(true));
    EXPECT_TRUE(a->gvcf);
    // A new annotator has nothing enabled; callers insert the names they want.
    EXPECT_TRUE(a->infoNames.empty() && a->formatNames.empty());
    for (const AnnotationTableEntry* e = a->table; e->id; ++e) {
      // The lookup must lead back to the builder whose table holds the name. If two tables shared
      // a name within one kind, the later registration would replace the earlier one and this
      // check would fail for one of them.
      AnnotatorBuilder* found =
          e->kind == ANNOTATION_INFO ? findInfoAnnotation(e->id) : findFormatAnnotation(e->id);
      EXPECT_EQ(found, b) << e->id;
    }
  }
  // SB belongs to FORMAT alone, so the same name must not be found among the INFO names.
  EXPECT_EQ(findFormatAnnotation("SB"), &STRANDBIAS_BUILDER);
  EXPECT_EQ(findInfoAnnotation("SB"), nullptr);
  EXPECT_EQ(findInfoAnnotation("NoSuchName"), nullptr);
  std::unique_ptr<Annotator> sb(STRANDBIAS_BUILDER.createAnnotator(false));
  EXPECT_EQ(static_cast<StrandBiasAnnotator*>(sb.get())->fisherCap, 200);
}

// Registering a name twice keeps the second builder. Kind 1 puts a name in the INFO registry and
// kind 7 puts it in the FORMAT registry, without leaking into the other.
TEST(AnnotationRegistry, LaterRegistrationReplacesAndKindSelectsRegistry) {
  registerAnnotation("QvTestName", 1, &MQZERO_BUILDER);
  registerAnnotation("QvTestName", 1, &GQSTAT_BUILDER);
  EXPECT_EQ(findInfoAnnotation("QvTestName"), &GQSTAT_BUILDER);
  registerAnnotation("QvTestFormat", 7, &MQZERO_BUILDER);
  EXPECT_EQ(findFormatAnnotation("QvTestFormat"), &MQZERO_BUILDER);
  EXPECT_EQ(findInfoAnnotation("QvTestFormat"), nullptr);
  // Put the registry back as the other tests expect it.
  const_cast<std::map<std::string, AnnotatorBuilder*>&>(infoAnnotationRegistry()).erase("QvTestName");
  const_cast<std::map<std::string, AnnotatorBuilder*>&>(formatAnnotationRegistry()).erase("QvTestFormat");
}

TEST(AnnotationRegistry, CreateRawDataChoosesTheForm) {
  struct Case {
    AnnotatorBuilder* builder;
    const char* name;
    const std::type_info& type;
  };
  // The form depends on builder and name together. DP is a sum from the coverage builder but a
  // median from the GQ statistics builder, and AS_SB_TABLE is a table only from the strand bias
  // builder. The median is what a builder returns for the other names tried here.
  const Case cases[] = {
      {&STRANDBIAS_BUILDER, "AS_SB_TABLE", typeid(ASSumRawData<int>)},
      {&STRANDBIAS_BUILDER, "FS", typeid(MedianRawData)},
      {&RANKSUM_BUILDER, "AS_RAW_BaseQRankSum", typeid(ASKVRawData<int, int>)},
      {&RANKSUM_BUILDER, "AS_RAW_MQRankSum", typeid(ASKVRawData<int, int>)},
      {&RANKSUM_BUILDER, "MQRankSum", typeid(MedianRawData)},
      {&COVERAGE_BUILDER, "DP", typeid(SumRawData)},
      {&COVERAGE_BUILDER, "RAW_MQ", typeid(SumRawData)},
      {&COVERAGE_BUILDER, "AS_RAW_MQ", typeid(ASSumRawData<double>)},
      {&COVERAGE_BUILDER, "MQ", typeid(MedianRawData)},
      {&COVERAGE_BUILDER, "AS_SB_TABLE", typeid(MedianRawData)},
      {&GQSTAT_BUILDER, "DP", typeid(MedianRawData)},
      {&ALLELE_COUNT_BUILDER, "AS_RAW_MQ", typeid(MedianRawData)},
  };
  for (const Case& c : cases) {
    std::unique_ptr<Annotator::RawData> r(c.builder->createRawData(c.name));
    // typeid on the dereferenced pointer gives the dynamic type, so the exact class is compared
    // and a subclass would not pass.
    EXPECT_EQ(typeid(*r), c.type) << c.name;
  }
  // The dimensions show in the output.
  std::unique_ptr<Annotator::RawData> sb(STRANDBIAS_BUILDER.createRawData("AS_SB_TABLE"));
  std::unique_ptr<Annotator::RawData> mq(COVERAGE_BUILDER.createRawData("AS_RAW_MQ"));
  // The last argument is the text length: 7 characters here and 3 in the next call. The strand
  // table keeps two integers per allele, while the mapping quality form keeps one real and prints
  // it with three decimals.
  ASSERT_TRUE(sb->accumulate({0, 1}, "1,2|3,4", 7));
  ASSERT_TRUE(mq->accumulate({0, 1}, "5|6", 3));
  std::string k, v;
  ASSERT_TRUE(sb->output(k, v));
  EXPECT_EQ(k + "=" + v, "AS_SB_TABLE=1,2|3,4");
  ASSERT_TRUE(mq->output(k, v));
  EXPECT_EQ(k + "=" + v, "AS_RAW_MQ=5.000|6.000");
}

// One accumulator fed a list of texts: what it returns for each and prints.
struct RawCase {
  const char* label;
  // Each call makes a new object that the caller owns, so no state passes from one case to the
  // next.
  std::function<Annotator::RawData*()> make;
  // The position is the output allele and the value is the piece of the text that feeds it, with
  // -1 for none. With {0, -1, 1}, the text 3,4|5,6 becomes 3,4|0,0|5,6.
  std::vector<int32_t> amap;
  std::vector<std::string> texts;
  std::vector<bool> results;
  const char* want;  // null: output returns false
};

TEST(RawData, AccumulateAndOutput) {
  // A sum prints as an integer until a real or negative text arrives, then with three decimals: 12
  // and 7.5 give 19.500. A rejected text adds nothing, so 4, 5x and 1 give 5. Empty texts are
  // accepted but do not count as a value, so output still returns false.
  auto sum = [] { return new SumRawData("DP"); };
  // With an even count the upper of the two middle values wins: 1, 5, 3, 9 sorts to 1, 3, 5, 9 and
  // gives 5. Unlike the sum, an empty text here yields a printed 0.
  auto median = [] { return newMedianRawData("MQ"); };
  // Two integers per allele. A failed text is not rolled back: 1,2x leaves 1,0, and a map that
  // asks for a third piece of 1,2|3,4 keeps the first two. A piece with three fields, however,
  // adds nothing.
  auto asInt = [] { return new ASSumRawData<int>("AS_SB_TABLE", 2); };
  // Each piece lists value and count in turn, so 20,3,30,1 means 20 three times and 30 once.
  // Merging sorts by value: 30,1 followed by 20,2 prints 20,2,30,1. An empty piece is valid and
  // adds nothing.
  auto kv = [] { return new ASKVRawData<int, int>("AS_RAW_MQRankSum"); };
  const std::vector<int32_t> none;
  const RawCase cases[] = {
      {"sum of integers", sum, none, {"12", "7"}, {true, true}, "19"},
      {"sum with a real", sum, none, {"12", "7.5"}, {true, true}, "19.500"},
      {"negative sum", sum, none, {"-3"}, {true}, "-3.000"},
      {"only empty texts", sum, none, {"", ""}, {true, true}, nullptr},
      {"nothing", sum, none, {}, {}, nullptr},
      {"sum beyond 32 bits", sum, none, {"3000000000"}, {true}, "3000000000"},
      {"sum rejects trailing text", sum, none, {"4", "5x", "1"}, {true, false, true}, "5"},
      {"median upper middle", median, none, {"1", "5", "3", "9"}, {true, true, true, true}, "5"},
      {"median of one real", median, none, {"2.0"}, {true}, "2.000"},
      {"median of empty text", median, none, {""}, {true}, "0"},
      {"allele sums", asInt, {0, -1, 1}, {"3,4|5,6"}, {true}, "3,4|0,0|5,6"},
      {"allele sums add up", asInt, {0, 1}, {"1,2|3,4", "10,20|30,40"}, {true, true}, "11,22|33,44"},
      {"three fields", asInt, {0, 1}, {"1,2,3|4,5"}, {false}, "0,0|0,0"},
      {"decimal not octal", asInt, {0}, {"010,08"}, {true}, "10,8"},
      {"empty field reads 0", asInt, {0}, {",5"}, {true}, "0,5"},
      {"piece beyond the text", asInt, {0, 1, 2}, {"1,2|3,4"}, {false}, "1,2|3,4|0,0"},
      {"bad integer", asInt, {0}, {"1,2x"}, {false}, "1,0"},
      {"histograms", kv, {0, 1}, {"20,3,30,1|20,2"}, {true}, "20,3,30,1|20,2"},
      {"histograms merge", kv, {0, 1}, {"30,1|", "20,2|20,2"}, {true, true}, "20,2,30,1|20,2"},
      {"odd fields", kv, {0}, {"20,3,30"}, {false}, ""},
      {"histogram piece beyond the text", kv, {0, 1, 2}, {"1,2|3,4"}, {false}, "1,2|3,4|"},
  };
  for (const RawCase& c : cases) {
    std::unique_ptr<Annotator::RawData> r(c.make());
    // Every case starts with a reset, which must therefore be harmless on an object that has not
    // accumulated yet.
    r->reset();
    for (size_t i = 0; i < c.texts.size(); ++i) {
      // Not NUL-terminated at len: the parse must stop there.
      std::string buf = c.texts[i] + "9|9,9";
      // For the text 12 the buffer holds 129|9,9, so a parse that ignored the length would read
      // 129 and fail the case.
      EXPECT_EQ(r->accumulate(c.amap, buf.data(), c.texts[i].size()), bool(c.results[i]))
          << c.label << " text " << i;
    }
    // The starting values act as markers: when output returns false, it must leave both strings as
    // they were.
    std::string key = "k0", value = "v0";
    const bool ok = r->output(key, value);
    if (c.want) {
      EXPECT_TRUE(ok) << c.label;
      EXPECT_EQ(value, c.want) << c.label;
    } else {
      EXPECT_FALSE(ok) << c.label;
      EXPECT_EQ(key + value, "k0v0") << c.label;
    }
  }
}

TEST(RawData, ResetForgetsButHistogramsKeepTheirKeys) {
  std::unique_ptr<Annotator::RawData> kv(RANKSUM_BUILDER.createRawData("AS_RAW_BaseQRankSum"));
  ASSERT_TRUE(kv->accumulate({0, 1}, "20,3|25,1", 9));
  kv->reset();
  ASSERT_TRUE(kv->accumulate({0, 1}, "20,1|", 5));
  std::string k, v;
  ASSERT_TRUE(kv->output(k, v));
  EXPECT_EQ(k, "AS_RAW_BaseQRankSum");
  // Old counts must not show after the reset: 20 has count 1 rather than 4, and the 25 seen
  // earlier for the second allele is not printed at all.
  EXPECT_EQ(v, "20,1|");

  std::unique_ptr<Annotator::RawData> sum(COVERAGE_BUILDER.createRawData("DP"));
  ASSERT_TRUE(sum->accumulate({}, "1.5", 3));
  sum->reset();
  ASSERT_TRUE(sum->accumulate({}, "4", 1));
  ASSERT_TRUE(sum->output(k, v));
  EXPECT_EQ(v, "4");  // the earlier real text no longer makes it a real

  std::unique_ptr<Annotator::RawData> as(STRANDBIAS_BUILDER.createRawData("AS_SB_TABLE"));
  ASSERT_TRUE(as->accumulate({0}, "1,1", 3));
  as->reset();
  // After a reset with no new text there is nothing to print, just as for a new object.
  EXPECT_FALSE(as->output(k, v));
}

TEST(RawDataDeathTest, AlleleMapSizeChangeIsFatal) {
  // The first call fixes the number of alleles at two, and the second brings a map of three. Both
  // texts fit their own maps, so the change of size is the only reason to abort. The block runs in
  // a child process, and its error output must contain the quoted words.
  ASSERT_DEATH(
      {
        ASSumRawData<int> r("AS_SB_TABLE", 2);
        r.accumulate({0, 1}, "1,2|3,4", 7);
        r.accumulate({0, 1, 2}, "1,2|3,4|5,6", 11);
      },
      "allele map");
}

}  // namespace
