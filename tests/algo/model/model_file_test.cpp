/*
 * Checks the model file from sealing to scoring. A JSON document with one forest each for SNPs and
 * INDELs is built, sealed by writeModelFile, read back by readModelFile and loaded by TNModel,
 * which then fills the filters and ML_PROB of records. Damaged files must end the process with a
 * message, while bad documents must throw. Where a probability is in question, the reference is
 * the library's forest read from the same document.
 */
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "algo/model/model_file.h"
#include "algo/model/model_test_util.h"
#include "algo/model/variant_features.h"
#include "algo/model/variant_model.h"
#include "readdata/net/http_message.h"
#include "readdata/vcf/vcf_record.h"
#include "test_tmp.h"

namespace {

using model_test::Line;
using model_test::stepForest;
using model_test::testHeader;

// A new empty file of a unique name; the caller unlinks it.
std::string tempPath(const char* tag) {
  // mkstemps overwrites the six X characters in place, and they must stand directly before the
  // suffix whose length it is given. The file stays on disk after the close, which keeps the name
  // taken.
  std::string path = qv_test::tempRoot() + "/qv_model_XXXXXX" + tag;
  const int fd = mkstemps(path.data(), int(strlen(tag)));
  close(fd);
  return path;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const std::string& path, const std::string& text) {
  // The stream is a temporary that is destroyed at the end of this statement, so the text is
  // flushed and the file closed before a caller reads it.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A document whose SNP forest says yes above zero and INDEL forest says no,
// both over one feature.
std::string stepDocument(const std::string& feature, float snpCutoff, float indelCutoff) {
  // Static, so both forests are made once per process and shared by all documents; only the
  // feature name and the cutoffs differ between calls.
  static auto yes = stepForest(false);
  static auto no = stepForest(true);
  // The order of the entries decides the type: the first becomes SNP, the second INDEL. A NaN
  // cutoff is written as null.
  return buildModelDocument({{yes.get(), {feature}, snpCutoff}, {no.get(), {feature}, indelCutoff}});
}

// The library's forest of one type of a document, read from its text.
cv::Ptr<cv::ml::RTrees> libraryForest(const std::string& document, const char* type) {
  const auto doc = nlohmann::json::parse(document);
  cv::FileStorage fs(doc["Models"][type]["RF"].get<std::string>(), cv::FileStorage::READ | cv::FileStorage::MEMORY);
  auto forest = cv::ml::RTrees::create();
  forest->read(fs["my_model"]);
  return forest;
}

// A forest over one categorical variable (0..39, yes for odd values but 7):
// the flat evaluator leaves such forests to the library.
cv::Ptr<cv::ml::RTrees> categoricalForest() {
  cv::Mat X(80, 1, CV_32F), Y(80, 1, CV_32S);
  for (int i = 0; i < 80; ++i) {
    X.at<float>(i, 0) = float(i % 40);
    // The 80 rows hold each of the 40 categories twice. Row 47 is category 7 like row 7, so both
    // get 0, which leaves 19 categories with yes. Parity with an exception cannot be told by one
    // ordered threshold.
    Y.at<int>(i, 0) = i % 2 == 1 && i % 40 != 7 ? 1 : 0;
  }
  // Two entries, the variable and the response, both marked categorical by the fill value.
  cv::Mat varType(1, 2, CV_8U, cv::Scalar(cv::ml::VAR_CATEGORICAL));
  cv::theRNG() = cv::RNG(5);
  auto forest = cv::ml::RTrees::create();
  forest->setMaxDepth(6);
  forest->setMinSampleCount(2);
  forest->setActiveVarCount(0);
  forest->setTermCriteria(cv::TermCriteria(cv::TermCriteria::MAX_ITER, 7, 0));
  forest->train(cv::ml::TrainData::create(X, cv::ml::ROW_SAMPLE, Y, cv::noArray(), cv::noArray(), cv::noArray(),
                                          varType));
  return forest;
}

TEST(ModelFile, SealedFileLayoutAndRoundTrip) {
  const std::string doc = stepDocument("QUAL", 0.5f, 0.5f);
  const std::string path = tempPath(".model"), path2 = tempPath(".model");
  writeModelFile(path, doc);
  writeModelFile(path2, doc);
  const std::string text = slurp(path);
  EXPECT_NE(text, slurp(path2));  // new symmetric key and IV per sealing

  std::istringstream in(text);
  std::string line, body;
  std::getline(in, line);
  EXPECT_TRUE(std::regex_match(line, std::regex(
      "##Created on [0-9]{4}-([1-9]|1[0-2])-([1-9]|[12][0-9]|3[01]) by Quorvane Inc ")))
      << line;
  std::vector<std::string> lines;
  while (std::getline(in, line)) lines.push_back(line), body += line + "\n";
  std::vector<uint8_t> payload;
  // The return value is the number of decoded bytes. The code below goes by it rather than by
  // payload.size().
  const int p = base64_decode(body, payload);
  ASSERT_GT(p, 300);
  // A full line of 64 base64 characters carries 48 bytes, so the line count is p/48 rounded up:
  // 301 bytes would need 7 lines. The last line may be shorter and is left out of the width check.
  EXPECT_EQ(lines.size(), size_t((p + 47) / 48));
  for (size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i].size(), 64u);
  // The payload starts with a length of 256, stored low byte first. The damage test below alters
  // these same four bytes.
  EXPECT_EQ(payload[0] | payload[1] << 8 | payload[2] << 16 | payload[3] << 24, 256);

  EXPECT_EQ(readModelFile(path), doc);
  EXPECT_EQ(readModelFile(path2), doc);
  // The raw payload without header, and a body with "#" lines inside.
  spit(path2, std::string(payload.begin(), payload.begin() + p));
  EXPECT_EQ(readModelFile(path2), doc);
  std::string commented = text;
  // The inner find gives the end of the header line and the outer one the end of the first body
  // line, so the remark lands between two lines of base64.
  commented.insert(commented.find('\n', commented.find('\n') + 1) + 1, "# a remark\n");
  spit(path2, commented + "#trailer\n");
  EXPECT_EQ(readModelFile(path2), doc);
  unlink(path.c_str());
  unlink(path2.c_str());
}

TEST(ModelFile, DocumentIsCompactWithSortedKeys) {
  const std::string doc = stepDocument("QUAL", 0.25f, std::nanf(""));
  // Parsing and dumping again gives the same bytes only if the text has no extra white space and
  // its keys are already in the order the JSON library keeps them.
  EXPECT_EQ(doc, nlohmann::json::parse(doc).dump());  // compact
  // rfind with position 0 tests only the start of the text. INDEL comes before SNP because keys
  // are sorted, although SNP is passed first.
  EXPECT_EQ(doc.rfind("{\"Models\":{\"INDEL\":{\"Features\":\"QUAL\",\"ModelType\":\"RF\",\"RF\":\"%YAML:1.0\\n", 0), 0u);
  const auto j = nlohmann::json::parse(doc);
  EXPECT_EQ(j["Models"]["SNP"]["cutoff"].get<double>(), 0.25);
  EXPECT_TRUE(j["Models"]["INDEL"]["cutoff"].is_null());
  // Sorting is by byte value, which places the lower-case "cutoff" after the names that start with
  // capitals.
  const std::vector<std::string> keys = {"Features", "ModelType", "RF", "cutoff"};
  std::vector<std::string> seen;
  for (auto it = j["Models"]["SNP"].begin(); it != j["Models"]["SNP"].end(); ++it) seen.push_back(it.key());
  EXPECT_EQ(seen, keys);
}

using ModelFileDeath = ::testing::Test;

TEST(ModelFileDeath, DamagedFilesEndTheProcess) {
  const std::string path = tempPath(".model");
  writeModelFile(path, stepDocument("QUAL", 0.5f, 0.5f));
  const std::string text = slurp(path);
  const size_t firstBreak = text.find('\n');
  std::string body;
  std::istringstream in(text.substr(firstBreak + 1));
  for (std::string l; std::getline(in, l);) body += l + "\n";
  std::vector<uint8_t> payload;
  const int p = base64_decode(body, payload);
  // Cut to the decoded length, so that the offsets counted from the end and the encoding in
  // withPayload cover real bytes only.
  payload.resize(size_t(p));
  // Puts the changed bytes under the original header line, so that only the payload differs from a
  // good file.
  auto withPayload = [&](std::vector<uint8_t> bytes) {
    return text.substr(0, firstBreak + 1) + base64_encode(bytes.data(), bytes.size(), false);
  };
  std::vector<uint8_t> flipped = payload;
  flipped[size_t(p) - 20] ^= 0x40;
  std::vector<uint8_t> hugeK = payload;
  // The length is stored as the bytes 0, 1, 0, 0. Setting byte 2 to 0x7f makes it 8323328, far
  // more than the payload holds.
  hugeK[2] = 0x7f;
  std::vector<uint8_t> negativeK = payload;
  // Sets the sign bit, so the length reads as -16776960 in a signed 32-bit integer. A check
  // against the upper limit alone would let it through.
  negativeK[3] = 0xff;
  // Leaves the length at 256 but keeps only 100 bytes in total, so the block it announces is
  // incomplete.
  std::vector<uint8_t> shortPayload(payload.begin(), payload.begin() + 100);
  const std::string cases[] = {
      text.substr(0, firstBreak + 1),                    // header line only
      text.substr(0, text.size() / 2),                   // truncated body
      withPayload(flipped),                              // damaged ciphertext
      withPayload(hugeK),                                // k beyond the payload
      withPayload(negativeK),
      withPayload(shortPayload),
  };
  for (const std::string& c : cases) {
    spit(path, c);
    // The statement runs in a child process, so the exit does not end the test program and the
    // loop can go on to the next case. The message is matched against the child's standard error.
    EXPECT_EXIT(readModelFile(path), ::testing::ExitedWithCode(1), "EVP .*in decryption");
  }
  unlink(path.c_str());
  EXPECT_EXIT(readModelFile("/nonexistent/model"), ::testing::ExitedWithCode(1),
              "Failed to open file /nonexistent/model: No such file or directory");
}

TEST(TNModel, ReadsDocumentsAndRejectsBadOnes) {
  const VCFHeader h = testHeader();
  ModelSources sources;
  // Only the header's address is stored, so the header must outlive the models built from these
  // sources.
  sources.scoring.push_back(&h);
  auto doc = nlohmann::json::parse(stepDocument("DP", 0.5f, 0.5f));
  // Entries without Features take the top-level list; without ModelType the
  // forest is read from "RF".
  for (const char* t : {"SNP", "INDEL"}) {
    doc["Models"][t].erase("Features");
    doc["Models"][t].erase("ModelType");
  }
  doc["Features"] = "MQ";
  TNModel model(&sources);
  model.readDocument(doc.dump());
  // Index 0 is the SNP model and index 1 the INDEL model.
  EXPECT_EQ(model.typeModels()[0].features, (std::vector<std::string>{"MQ"}));
  EXPECT_EQ(model.typeModels()[1].modelType, "RF");
  EXPECT_EQ(model.typeModels()[0].flat.treeCount(), 5u);
  EXPECT_FALSE(model.typeModels()[0].forest);  // the library's forest only where the flat one cannot serve

  // The per-type lists are already gone from doc, so erasing the top-level one leaves no features
  // at all.
  auto noFeatures = doc;
  noFeatures.erase("Features");
  EXPECT_THROW(TNModel(&sources).readDocument(noFeatures.dump()), nlohmann::json::type_error);
  // Starts from a NaN cutoff, which the builder writes as null. The builder thus accepts a value
  // that the reader rejects.
  auto nullCutoff = nlohmann::json::parse(stepDocument("DP", 0.5f, std::nanf("")));
  EXPECT_THROW(TNModel(&sources).readDocument(nullCutoff.dump()), nlohmann::json::type_error);
  EXPECT_THROW(TNModel(&sources).readDocument("{\"Models\":"), nlohmann::json::parse_error);
  try {
    TNModel(&sources).readDocument(stepDocument("XX", 0.5f, 0.5f));
    // Reached only when nothing was thrown; without it, a document with an unknown field would
    // pass unnoticed.
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unknown info field XX. Please use Quorvane Pelwick tumor/normal vcf as input.");
  }
  ModelSources training;
  training.training.emplace_back();
  EXPECT_THROW(TNModel{&training}, std::invalid_argument);
}

TEST(TNModel, ScoringRules) {
  const VCFHeader h = testHeader();
  ModelSources sources;
  sources.scoring.push_back(&h);
  TNModel model(&sources);
  // SNPs score 1 (QUAL above zero), INDELs 0; the SNP cutoff equals 1.
  model.readDocument(stepDocument("QUAL", 1.0f, -0.5f));
  TNModel lenient(&sources);
  lenient.readDocument(stepDocument("QUAL", 0.5f, 0.5f));
  // A probability must be strictly greater than the cutoff, so 1.00 against 1.0 is rejected and
  // 0.00 against -0.5 passes. Filters already in the line survive: an accepted record keeps just
  // "q10", and a rejected one gets MLrejected added at the end. PASS appears only when there was
  // no other filter. An ML_PROB value in the line is kept, with the new one after it.
  struct Case {
    const TNModel* model;
    const char* line;
    const char* filters;
    const char* prob;
  } cases[] = {
      {&model, "chr1\t5\t.\tA\tC\t30\tPASS\t.", "MLrejected", "1.00"},         // p equal to the cutoff
      {&lenient, "chr1\t5\t.\tA\tC\t30\tPASS\t.", "PASS", "1.00"},
      {&lenient, "chr1\t5\t.\tA\tC\t30\t.\t.", "PASS", "1.00"},
      {&lenient, "chr1\t5\t.\tA\tC\t30\tq10\t.", "q10", "1.00"},
      {&lenient, "chr1\t5\t.\tAT\tC\t30\tq10;LowQual\t.", "q10;LowQual;MLrejected", "0.00"},
      {&lenient, "chr1\t5\t.\tA\tC,TT\t30\t.\tML_PROB=0.3", "PASS", "0.3,1.00"},  // SNP by its first ALT
      {&lenient, "chr1\t5\t.\tA\t.\t30\tPASS\t.", "MLrejected", "0.00"},        // no ALT: INDEL
      {&model, "chr1\t5\t.\tAC\tA\t30\tPASS\t.", "PASS", "0.00"},               // 0 > -0.5
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Line l(c.line);
    VCFRecord r;
    c.model->predict(l.line, r);
    std::string f;
    for (const auto& x : r.filters) f += (f.empty() ? "" : ";") + x;
    EXPECT_EQ(f, c.filters);
    std::string p;
    for (const auto& x : r.getInfo("ML_PROB")) p += (p.empty() ? "" : ",") + x;
    EXPECT_EQ(p, c.prob);
  }
}

TEST(TNModel, MissingFeatureTakesTheDefaultDirection) {
  const VCFHeader h = testHeader();
  ModelSources sources;
  sources.scoring.push_back(&h);
  TNModel model(&sources);
  model.readDocument(stepDocument("DP", 0.5f, 0.5f));
  // The line carries no DP, the model's only feature, so the forest has to decide on a missing
  // value.
  Line l("chr1\t5\t.\tA\tC\t30\t.\tMQ=3");
  VCFRecord r;
  model.predict(l.line, r);
  // The library's answer for a missing value, asked directly.
  cv::Mat row(1, 1, CV_32F, cv::Scalar(cv::ml::TrainData::missingValue())), votes;
  libraryForest(stepDocument("DP", 0.5f, 0.5f), "SNP")->getVotes(row, votes, 0);
  // Row 0 of the votes holds the labels. The column of label 1 is looked up instead of assumed,
  // and its votes are divided by the five trees of the step forest.
  const int yesColumn = votes.at<int>(0, 0) == 1 ? 0 : 1;
  char expected[16];
  std::snprintf(expected, sizeof expected, "%.2f", votes.at<int>(1, yesColumn) / 5.0);
  EXPECT_EQ(r.getInfo("ML_PROB"), (std::vector<std::string>{expected}));
}

TEST(TNModel, LibraryForestWhereTheFlatOneCannotServe) {
  const VCFHeader h = testHeader();
  ModelSources sources;
  sources.scoring.push_back(&h);
  // SNPs go to a categorical forest (the library's), INDELs to a flat one.
  static auto categorical = categoricalForest();
  static auto no = stepForest(true);
  const std::string doc =
      buildModelDocument({{categorical.get(), {"QUAL"}, 0.5f}, {no.get(), {"QUAL"}, -0.5f}});
  TNModel model(&sources);
  model.readDocument(doc);
  // For each type exactly one of the two evaluators may be filled. These checks make sure that the
  // batch below really mixes both paths.
  ASSERT_TRUE(model.typeModels()[0].flat.empty());
  ASSERT_TRUE(model.typeModels()[0].forest);
  ASSERT_FALSE(model.typeModels()[1].flat.empty());
  ASSERT_FALSE(model.typeModels()[1].forest);
  const auto snpForest = libraryForest(doc, "SNP"), indelForest = libraryForest(doc, "INDEL");

  // SNPs and INDELs mixed, scored one by one and as one batch: every
  // probability is the library's, with the verdict from the type's cutoff.
  std::vector<std::unique_ptr<Line>> lines;
  for (int q = 0; q < 40; ++q) {
    // Each third line is an INDEL, which gives 27 SNPs and 13 INDELs. QUAL is set to q, so the
    // categorical forest sees the categories 0 to 39.
    const bool snp = q % 3 != 2;
    lines.push_back(std::make_unique<Line>("chr1\t" + std::to_string(100 + q) + "\t.\t" + (snp ? "A" : "AT") +
                                           "\tC\t" + std::to_string(q) + "\t.\tDP=3"));
    ASSERT_TRUE(lines.back()->ok);
  }
  std::vector<const VCFLine*> batch;
  // The batch holds pointers into the Line objects, so these must stay alive until predict
  // returns.
  for (const auto& l : lines) batch.push_back(&l->line);
  // Sized in advance, because predict receives a bare pointer and writes the record for line i at
  // index i.
  std::vector<VCFRecord> batched(batch.size());
  model.predict(batch.data(), batch.size(), batched.data());
  int accepted = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    const bool snp = i % 3 != 2;
    // QUAL is the only feature and equals the index, so the library's row can be written down
    // without reading the line.
    const double p = TNModel::probability(snp ? *snpForest : *indelForest, {double(i)});
    char expected[16];
    std::snprintf(expected, sizeof expected, "%.2f", p);
    VCFRecord one;
    model.predict(lines[i]->line, one);
    for (const VCFRecord* r : {&one, &batched[i]}) {
      EXPECT_EQ(r->getInfo("ML_PROB"), (std::vector<std::string>{expected}));
      // A probability is never below 0, so the INDEL cutoff of -0.5 accepts each INDEL, whatever
      // its forest votes. Only SNPs can be rejected in this test.
      EXPECT_EQ(r->filters, (std::vector<std::string>{p > (snp ? 0.5 : -0.5) ? "PASS" : "MLrejected"}));
    }
    accepted += snp && p > 0.5;
  }
  EXPECT_GT(accepted, 0);  // the categorical forest says yes and no
  // There are 27 SNPs in the batch, so fewer than 27 accepted means that at least one was turned
  // down.
  EXPECT_LT(accepted, 27);
}

}  // namespace
