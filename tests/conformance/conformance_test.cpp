// Public conformance examples through the system's readers: every SAM file
// the format allows parses completely, the SAM files it forbids are rejected
// with the reader's own error, and the example BAM files read to their end.
// The VCF examples the format forbids go through the VCF header and line
// readers without harm (the passed ones are the VCF tests' own).
// The examples are the copies under tests/data/conformance (its README says
// which); a text example kept gzipped there is expanded into a temporary
// folder first.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "readdata/bam/bam_handle.h"
#include "readdata/io/iohandle.h"
#include "readdata/bam/bam_record.h"
#include "readdata/bam/sam_handle.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_line.h"
#include "test_tmp.h"
#include "test_paths.h"

namespace fs = std::filesystem;

namespace {

const fs::path kCopies = fs::path(QV_SRC_DIR) / "tests" / "data" / "conformance";

// Files with `ext` in the copies' folder `sub`, by name.
std::vector<std::string> filesIn(const std::string& sub, const std::string& ext) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::path dir = kCopies / sub;
  EXPECT_TRUE(fs::is_directory(dir, ec)) << "test data folder missing: " << dir;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().extension() == ext) out.push_back(e.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The `.gz` files of the copies' folder `sub` expanded into `into`, named
// without the `.gz`.
std::vector<std::string> gunzippedIn(const std::string& sub, const qv_test::ScopedTempDir& into) {
  std::vector<std::string> out;
  for (const std::string& gz : filesIn(sub, ".gz")) {
    const std::string path = into.file(fs::path(gz).stem().string());
    gzFile in = gzopen(gz.c_str(), "rb");
    std::ofstream text(path, std::ios::binary);
    char buf[65536];
    int n = 0;
    while (in && (n = gzread(in, buf, sizeof buf)) > 0) text.write(buf, n);
    EXPECT_TRUE(in && n == 0 && text) << "cannot expand " << gz;
    if (in) gzclose(in);
    out.push_back(path);
  }
  return out;
}

std::string baseName(const std::string& path) { return fs::path(path).filename().string(); }

size_t countRecordLines(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  size_t n = 0;
  while (std::getline(in, line))
    if (!line.empty() && line[0] != '@') n++;
  return n;
}

struct SamResult {
  size_t records = 0;    // lines parsed into records
  size_t failures = 0;   // lines the reader refused (-2)
  std::string thrown;    // message of an exception, empty when none
  std::string firstUnsound;  // validate() reason of the first unsound record
  std::string errors;    // what the reader wrote on the error stream
};

// Reads a SAM file the way the alignment inputs do: header, then records;
// a -1 either ends the input or starts a new header, so two in a row end it.
SamResult readSam(const std::string& path) {
  SamResult r;
  testing::internal::CaptureStderr();
  SAMHandle h(path);
  BamRecord* rec = nullptr;
  try {
    h.open("r");
    h.readHeader();
    int ends = 0;
    for (;;) {
      int st = h.readRecord(&rec);
      if (st == -1) {
        if (++ends == 2) break;
        continue;
      }
      ends = 0;
      if (st == -2) {
        r.failures++;
        continue;
      }
      r.records++;
      const char* why = rec->validate();
      if (why && r.firstUnsound.empty()) r.firstUnsound = why;
    }
  } catch (const std::exception& e) {
    r.thrown = e.what();
  }
  if (rec) {
    free(rec->data);
    free(rec);
  }
  h.close();
  r.errors = testing::internal::GetCapturedStderr();
  return r;
}

// Files of sam/failed the reader takes although the format forbids them, and
// why. The reader converts record lines for the rest of the system and takes
// only @SQ names and lengths from the header; it is no validator, and what it
// lets through still becomes a sound record. A name ending in '*' is a prefix.
const std::vector<std::pair<std::string, const char*>> kLenientFailed = {
    {"hdr.HD*", "@HD fields are not checked"},
    {"hdr.PG*", "@PG fields are not checked"},
    {"hdr.RG*", "@RG fields are not checked"},
    {"hdr.SQ*", "@SQ: only SN and a non-negative LN up to 2^31-1 are required (LN:0, M5, TP, repeated tags and "
                "repeated names, which only warn, go through)"},
    {"rname.fail*", "an RNAME outside the @SQ names warns and the read becomes unmapped"},
    {"rnext.fail*", "an RNEXT outside the @SQ names makes the mate unplaced"},
    {"aux.fail-A.sam", "an A value is not checked for exactly one printable character"},
    {"aux.fail-H1.sam", "H values are kept as text, not checked for even-length upper-case hex"},
    {"aux.fail-H2.sam", "H values are kept as text, not checked for even-length upper-case hex"},
    {"aux.fail-Z1.sam", "Z value characters are not checked"},
    {"aux.fail-f1.sam", "f values outside the float range become 0 or infinity"},
    {"aux.fail-f2.sam", "f values are read with strtod, which takes \"10.\""},
    {"aux.fail-f3.sam", "f values are read with strtod, which takes nan and inf"},
    {"aux.fail-format4.sam", "repeated tags are not checked"},
    {"aux.fail-tag.sam", "tag names are not checked against [A-Za-z][A-Za-z0-9]"},
    {"cigar.fail2.sam", "the placement of clips inside the CIGAR is not checked"},
    {"cigar.fail5.sam", "an empty CIGAR field reads as no CIGAR"},
    {"qname.fail1.sam", "QNAME characters are not checked"},
    {"qname.fail4.sam", "an empty QNAME is taken"},
    {"qual.fail1.sam", "QUAL characters are not checked"},
    {"qual.fail2.sam", "QUAL characters are not checked"},
    {"seq.fail1.sam", "SEQ characters are not checked (others read as N)"},
    {"seq.fail2.sam", "SEQ characters are not checked (others read as N)"},
};

// Files of sam/passed the reader rejects although the format allows them:
// known faults of the reader, reported for fixing. Each is still read without
// a crash, and its other lines parse.
const std::vector<std::pair<std::string, const char*>> kRejectedPassed = {
};

// Files of vcf/*/failed the header and line readers take, and why: they cut
// columns for the callers and judge no semantics (the indexes and sorters
// judge order and positions). A name ending in '*' is a prefix.
const std::vector<std::pair<std::string, const char*>> kLenientVcfFailed = {
    {"failed_body_alt*", "ALT is kept as text: allele letters and symbolic names are not checked"},
    {"failed_body_chrom*", "CHROM is any text without a tab; it is not checked against the contig lines"},
    {"failed_body_contiguous*", "the line reader does not follow contig order (the indexes and sorters do)"},
    {"failed_body_duplicated*", "repeated records, IDs and keys are not checked"},
    {"failed_body_filter*", "FILTER is kept as text; its names are not checked against the header"},
    {"failed_body_format*", "FORMAT keys are not checked against the header or for repeats"},
    {"failed_body_id*", "ID is kept as text; its characters and uniqueness are not checked"},
    {"failed_body_info*", "INFO values are walked as text; types, counts and header lines are not checked"},
    {"failed_body_qual*", "QUAL is kept as text until a caller reads it"},
    {"failed_body_ref*", "REF letters are not checked"},
    {"failed_body_sample*", "sample columns are walked as text; their number and values are not checked"},
    {"failed_body_unsorted*", "the line reader does not follow order (the indexes and sorters refuse unsorted data)"},
    {"failed_fileformat*", "the header reader keeps ##fileformat as text; the indexed reader checks its value on open"},
    {"failed_header*", "the #CHROM line gives the sample names; its fixed columns are not checked"},
    {"failed_meta*", "meta-information lines are kept as text; only ##contig lines and sample names are used"},
};

const char* listed(const std::vector<std::pair<std::string, const char*>>& table, const std::string& name) {
  for (const auto& [pattern, why] : table) {
    if (!pattern.empty() && pattern.back() == '*') {
      if (name.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0) return why;
    } else if (pattern == name) {
      return why;
    }
  }
  return nullptr;
}

}  // namespace

TEST(conformance_sam, PassedFilesParse) {
  std::vector<std::string> files = filesIn("sam/passed", ".sam");
  qv_test::ScopedTempDir expanded("qv_conformance_");
  for (const std::string& f : gunzippedIn("sam/passed", expanded)) files.push_back(f);
  ASSERT_GE(files.size(), 81u);
  for (const std::string& f : files) {
    SamResult r = readSam(f);
    EXPECT_EQ(r.firstUnsound, "") << f;
    if (const char* why = listed(kRejectedPassed, baseName(f))) {
      // A known fault: the bad lines are refused one by one, the rest read.
      EXPECT_EQ(r.thrown, "") << f;
      EXPECT_EQ(r.records + r.failures, countRecordLines(f)) << f << " (" << why << ")";
      continue;
    }
    EXPECT_EQ(r.thrown, "") << f;
    EXPECT_EQ(r.failures, 0u) << f << "\n" << r.errors;
    EXPECT_EQ(r.records, countRecordLines(f)) << f;
  }
}

TEST(conformance_sam, FailedFilesRejected) {
  std::vector<std::string> files = filesIn("sam/failed", ".sam");
  ASSERT_GE(files.size(), 100u);
  std::vector<std::string> accepted;
  size_t rejectedCount = 0;
  std::string reasons;
  for (const std::string& f : files) {
    SamResult r = readSam(f);
    // Whatever the reader does with a bad file, the records it hands out are
    // sound.
    EXPECT_EQ(r.firstUnsound, "") << f;
    bool rejected = !r.thrown.empty() || r.failures > 0;
    if (r.failures > 0) {
      EXPECT_NE(r.errors.find("SAM parsing error"), std::string::npos) << f << "\n" << r.errors;
    }
    if (!r.thrown.empty()) {
      EXPECT_NE(r.thrown.find("SAM"), std::string::npos) << f << ": " << r.thrown;
    }
    if (rejected) {
      rejectedCount++;
    } else if (const char* why = listed(kLenientFailed, baseName(f))) {
      reasons += "\n  " + baseName(f) + ": " + why;
    } else {
      accepted.push_back(baseName(f));
    }
  }
  std::string list;
  for (const std::string& a : accepted) list += " " + a;
  EXPECT_TRUE(accepted.empty()) << "accepted although invalid:" << list;
  // The account of the failing files, from this test's own table.
  std::printf("sam/failed: %zu files, %zu rejected, %zu accepted:%s\n", files.size(), rejectedCount,
              files.size() - rejectedCount, reasons.c_str());
}

TEST(conformance_bam, PassedFilesReadCompletely) {
  std::vector<std::string> files = filesIn("bam", ".bam");
  ASSERT_GE(files.size(), 2u);
  ASSERT_EQ(system("samtools --version >/dev/null 2>&1"), 0) << "samtools missing (scripts/install-deps.sh)";
  for (const std::string& f : files) {
    // The examples come without an index: read from the start, in file order.
    std::unique_ptr<BAMHandle> h;
    size_t records = 0;
    try {
      h.reset(BAMHandle::open(f, nullptr, false));
      BamHeader* hdr = h->getHeader();
      ASSERT_NE(hdr, nullptr) << f;
      EXPECT_GT(hdr->targetCount, 0) << f;
      BamRecord* rec = nullptr;
      while (h->readRecord(&rec) > 0) {
        records++;
        ASSERT_EQ(rec->validate(), nullptr) << f << " record " << records;
        ASSERT_TRUE(h->isValidRecord(rec)) << f << " record " << records;
      }
      if (rec) {
        free(rec->data);
        free(rec);
      }
      h->close();
    } catch (const std::exception& e) {
      ADD_FAILURE() << f << ": " << e.what();
      continue;
    }
    EXPECT_GT(records, 0u) << f;
    FILE* p = popen(("samtools view -c '" + f + "'").c_str(), "r");
    ASSERT_NE(p, nullptr);
    unsigned long n = 0;
    EXPECT_EQ(fscanf(p, "%lu", &n), 1) << f;
    pclose(p);
    EXPECT_EQ(records, n) << f;
  }
}

TEST(conformance_vcf, FailedFilesReadSafely) {
  std::vector<std::string> files = filesIn("vcf/4.1/failed", ".vcf");
  for (const std::string& f : filesIn("vcf/4.2/failed", ".vcf")) files.push_back(f);
  ASSERT_GE(files.size(), 300u);
  // These readers split columns for the callers and judge no semantics: a
  // forbidden file may load. What matters is that every cut stays inside its
  // line and every walk ends; the files that load are accounted for below.
  size_t rejectedCount = 0;
  std::string reasons, unexplained;
  for (const std::string& f : files) {
    std::unique_ptr<IOHandle> in(IOHandle::create(f.c_str(), "r"));
    ASSERT_TRUE(in) << f;
    const std::string name = fs::path(f).parent_path().parent_path().filename().string() + "/" + baseName(f);
    bool rejected = false;
    struct Account {
      bool& rejected;
      size_t& count;
      std::string& reasons;
      std::string& unexplained;
      const std::string& name;
      ~Account() {
        if (rejected) {
          count++;
        } else if (const char* why = listed(kLenientVcfFailed, fs::path(name).filename().string())) {
          reasons += "\n  " + name + ": " + why;
        } else {
          unexplained += " " + name;
        }
      }
    } account{rejected, rejectedCount, reasons, unexplained, name};
    VCFHeader header;
    if (header.read(in.get()) <= 0) {
      rejected = true;
      continue;
    }
    std::string line;
    char buf[4096];
    for (;;) {
      line.clear();
      int64_t n;
      while ((n = in->read_until(buf, sizeof buf, '\n')) > 0) {
        line.append(buf, size_t(n));
        if (buf[n - 1] == '\n') break;
      }
      if (line.empty()) break;
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      std::vector<char> text(line.begin(), line.end());
      text.push_back(0);
      VCFLine v;
      if (v.parse(text.data()) != 0) {
        rejected = true;
        continue;
      }
      for (uint32_t off : v.offsets) ASSERT_LT(off, text.size()) << f;
      for (int s = -1; s <= int(header.samples.size()); s++) {
        int steps = 0;
        for (VCFFieldIterator it(v, s); it.index != -1; it.next()) {
          ASSERT_GE(it.key, text.data()) << f;
          ASSERT_LE(it.key + it.keyLength, text.data() + text.size()) << f;
          ASSERT_LT(++steps, 100000) << f;
        }
      }
    }
  }
  EXPECT_EQ(unexplained, "") << "accepted although invalid, with no reason in the table";
  std::printf("vcf/*/failed: %zu files, %zu rejected, %zu accepted:%s\n", files.size(), rejectedCount,
              files.size() - rejectedCount, reasons.c_str());
}
