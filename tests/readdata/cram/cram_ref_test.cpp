// The reference cache, the file reference table, the M5 tags of @SQ lines and
// gzip compression of finished files.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "readdata/bam/bam_handle.h"
#include "readdata/cram/cram_file.h"
#include "readdata/cram/cram_md5.h"
#include "readdata/cram/cram_ref.h"
#include "readdata/cram/cram_ref_md5.h"
#include "readdata/cram/cram_reftable.h"
#include "readdata/cram/cram_sam_header.h"
#include "readdata/ref/fasta.h"
#include "readdata/cram/cram_test_util.h"

namespace fs = std::filesystem;

namespace {

// 1,200,000 bases fill exactly 20,000 FASTA lines of 60, while 5,000 bases leave a last line of
// 20, so both a full and a partial last line are covered.
constexpr int32_t kLongLen = 1200000;
constexpr int32_t kShortLen = 5000;

// A FASTA of a 1.2 Mb contig "long" (first in the index) and a 5,000-base
// contig "short", lower case in places, with its ".fai"; the upper-cased
// bases are kept to check what the cache hands out.
class RefFixture : public ::testing::Test {
 protected:
  // Runs once for the suite, so the FASTA and the expected bases are shared by its tests and must
  // not be changed by them. The fixed seed gives the same contigs on every run.
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::temp_directory_path() / ("cram_ref_test." + std::to_string(getpid())));
    fs::create_directories(*dir_);
    std::mt19937 rng(11);
    const char* alphabet = "ACGTacgtN";
    // Both streams close when this function returns, which flushes them before a test opens the
    // FASTA.
    std::ofstream fa(path()), fai(path() + ".fai");
    uint64_t off = 0;
    for (auto [name, len] : {std::pair<const char*, int32_t>{"long", kLongLen}, {"short", kShortLen}}) {
      std::string s(size_t(len), 'A');
      for (char& c : s) c = alphabet[rng() % 9];
      std::string header = std::string(">") + name + "\n";
      // The index needs the offset of the first base, so the header line is added before the row
      // is written: ">long\n" is 6 bytes, giving 6 for the first contig.
      off += header.size();
      fa << header;
      for (int32_t i = 0; i < len; i += 60) fa << s.substr(size_t(i), 60) << "\n";
      fai << name << "\t" << len << "\t" << off << "\t60\t61\n";
      // Each sequence line adds one newline, the partial last one included. For "short" that is
      // 5000 + 84 bytes. After "long" the offset is 6 + 1200000 + 20000 = 1220006, and the 7 bytes
      // of ">short\n" make 1220013.
      off += uint64_t(len) + uint64_t((len + 59) / 60);
      // Clearing bit 0x20 turns 'a' (0x61) into 'A' (0x41) and leaves upper-case letters as they
      // are. It comes after the writes, so the file keeps its mixed case.
      for (char& c : s) c = char(c & 0xdf);
      (std::string(name) == "long" ? long_ : short_) = new std::string(s);
    }
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
    delete long_;
    delete short_;
  }
  // The settings are reached through a reference and outlive a test, so each test saves them here
  // and TearDown puts them back. Otherwise a lowered limit would change the purges seen by later
  // tests.
  void SetUp() override { saved_ = cram_ref_settings(); }
  void TearDown() override { cram_ref_settings() = saved_; }

  static std::string path() { return (*dir_ / "ref.fa").string(); }
  // Any name other than "long" selects the short contig, so a mistyped name here would not be
  // noticed.
  static const std::string& bases(const char* name) { return strcmp(name, "long") == 0 ? *long_ : *short_; }

  static fs::path* dir_;
  static std::string* long_;
  static std::string* short_;
  CramRefSettings saved_;
};
fs::path* RefFixture::dir_;
std::string* RefFixture::long_;
std::string* RefFixture::short_;

// Returns the message of the std::runtime_error that fn throws, or an empty string when it returns
// normally, so comparing with an expected message also fails if nothing was thrown. Other
// exception types pass through.
std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST_F(RefFixture, CacheCases) {
  // Each case gets a new cache, so its expected counters start from zero and do not depend on the
  // cases before it.
  struct Case {
    const char* name;
    std::function<void(CramRef&)> run;
  };
  const Case cases[] = {
      {"a hit reads nothing and counts one get",
       [](CramRef& c) {
         // The miss reads 16384 bases from the requested start, so the span covers 1000000 to
         // 1016384. The second request at 1010000 lies inside it and must point 10000 bytes
         // further into the same buffer.
         const char* p = c.get("long", 1000000, 1000100);
         EXPECT_EQ(c.counters().read_length, 16384);
         const char* q = c.get("long", 1010000, 1010100);
         ASSERT_NE(q, nullptr);
         EXPECT_EQ(q, p + 10000);
         EXPECT_EQ(c.counters().reads, 1);
         EXPECT_EQ(c.counters().gets, 2);
         // This sums the requested lengths, 100 + 100, and not the 16384 bases read from the file.
         EXPECT_EQ(c.counters().get_length, 200);
         EXPECT_EQ(std::string(q, 100), bases("long").substr(1010000, 100));
         c.release(p);
         c.release(q);
       }},
      {"one start twice: one pointer, released twice, a third release throws",
       [](CramRef& c) {
         const char* p = c.get("long", 50, 60);
         // The end differs but both requests fall in the span read for the first, so the same
         // address is handed out with two references on it. Each get needs its own release.
         EXPECT_EQ(c.get("long", 50, 70), p);
         c.release(p);
         c.release(p);
         EXPECT_NE(error_of([&] { c.release(p); }).find("CramRef: Try to release unknown ref ptr"),
                   std::string::npos);
         // Releasing null is accepted without an exception, so a caller can pass on the result of
         // a get that found nothing.
         c.release(nullptr);
       }},
      {"a short contig is read whole and freed at its last release",
       [](CramRef& c) {
         const char* p = c.get("short", 0, 10);
         const char* q = c.get("short", 100, 200);
         // The contig is shorter than the 16384 bases of a normal read, so the first get brings in
         // all 5000 and the second finds its bases there.
         EXPECT_EQ(c.counters().read_length, kShortLen);
         EXPECT_EQ(c.cachedLength(), kShortLen);
         EXPECT_EQ(std::string(q, 100), bases("short").substr(100, 100));
         c.release(p);
         // One reference is still out, so the span has to stay. The next release takes the count
         // to zero and the whole contig goes at once.
         EXPECT_EQ(c.spanCount(), 1u);
         c.release(q);
         EXPECT_EQ(c.spanCount(), 0u);
         EXPECT_EQ(c.cachedLength(), 0);
       }},
      {"a start at or past the end gives null and no span",
       [](CramRef& c) {
         // Coordinates are 0-based, so 5000 is the first position past the last base. Such a
         // request still counts as a get, hence the 2 below.
         EXPECT_EQ(c.get("short", kShortLen, kShortLen + 10), nullptr);
         EXPECT_EQ(c.get("short", kShortLen + 100, kShortLen + 110), nullptr);
         EXPECT_EQ(c.spanCount(), 0u);
         EXPECT_EQ(c.counters().gets, 2);
       }},
      {"an end past the contig is clipped; the same request again shares the span",
       [](CramRef& c) {
         const char* p = c.get("long", kLongLen - 100, kLongLen + 50);
         // The end is clipped from 1200050 to 1200000, which leaves 100 bases from 1199900.
         EXPECT_EQ(c.cachedLength(), 100);
         EXPECT_EQ(std::string(p, 100), bases("long").substr(kLongLen - 100));
         // The unclipped end reaches beyond the cached span. If it were compared as given, this
         // would look like a miss and a second span would be made for the same start.
         const char* q = c.get("long", kLongLen - 100, kLongLen + 50);
         EXPECT_EQ(q, p);
         EXPECT_EQ(c.spanCount(), 1u);
         EXPECT_EQ(c.cachedLength(), 100);
         c.release(p);
         // The first release must not free the bases, because this pointer holds its own
         // reference.
         EXPECT_EQ(std::string(q, 100), bases("long").substr(kLongLen - 100));
         c.release(q);
       }},
      {"with the defaults a miss purges the unreferenced span",
       [](CramRef& c) {
         // Unlike a contig read whole, this span stays cached at zero references until something
         // purges it.
         c.release(c.get("long", 0, 100));
         EXPECT_EQ(c.spanCount(), 1u);
         const char* p = c.get("long", 500000, 500100);
         // The miss at 500000 removed the old span and added its own, so the count of spans is
         // still 1.
         EXPECT_EQ(c.counters().purges, 1);
         EXPECT_EQ(c.spanCount(), 1u);
         c.release(p);
       }},
      {"over the span limit a release purges the first span in key order",
       [](CramRef& c) {
         // The length limit is raised far above what three spans need, so the limit of two spans
         // is what triggers the purge.
         cram_ref_settings().total_len_max = 1000000000;
         cram_ref_settings().cache_size = 2;
         c.release(c.get("long", 200000, 200010));
         c.release(c.get("long", 0, 10));
         EXPECT_EQ(c.spanCount(), 2u);
         // Three spans exist until this release. The one at 0 goes because its key is lowest,
         // although the one at 200000 was released earlier, so the choice does not follow age.
         c.release(c.get("long", 100000, 100010));
         EXPECT_EQ(c.spanCount(), 2u);
         EXPECT_EQ(c.counters().purges, 1);
         // The span at 0 went: asking for it again reads it.
         const int64_t reads = c.counters().reads;
         // This span was kept, so the read counter must not move. The request at 0 below has to go
         // to the file again.
         c.release(c.get("long", 100000, 100010));
         EXPECT_EQ(c.counters().reads, reads);
         c.release(c.get("long", 0, 10));
         EXPECT_EQ(c.counters().reads, reads + 1);
       }},
      {"an unknown contig throws and counts nothing",
       [](CramRef& c) {
         // The exception leaves the get counter at zero, while length() reports the same unknown
         // name with -1 and does not throw.
         EXPECT_EQ(error_of([&] { c.get("chrZ", 0, 10); }), "Error: CramRef: Unknow reference chrZ\n");
         EXPECT_EQ(c.counters().gets, 0);
         EXPECT_EQ(c.length("chrZ"), -1);
         EXPECT_EQ(c.length("short"), kShortLen);
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // One case changes the limits, so they are restored before each cache is built. The cache is
    // declared after the handle it points to and is therefore destroyed first.
    cram_ref_settings() = saved_;
    FAHandle fa(path());
    CramRef cache(&fa, false);
    k.run(cache);
  }
}

TEST_F(RefFixture, PlainInterfaceAndDestruction) {
  // The plain functions report a null cache by throwing, so a caller cannot mistake it for a range
  // without bases.
  EXPECT_EQ(error_of([] { cram_ref_get(nullptr, "long", 1, 10); }), "Error: CramRef: missing reference");
  EXPECT_EQ(error_of([] { cram_ref_release(nullptr, "x"); }), "Error: CramRef: missing reference");
  FAHandle fa(path());
  // The cache is registered under the address of the handle. A second request with that handle
  // must give the same object and not a second cache.
  CramRef* c = CramRef::forReference(&fa);
  EXPECT_EQ(CramRef::forReference(&fa), c);
  const char* p = cram_ref_get(c, "long", 1, 10);  // 1-based, inclusive
  EXPECT_EQ(std::string(p, 10), bases("long").substr(0, 10));
  // The pointer p is left unreleased on purpose, so that dropping the cache has something to
  // report: contig index 0, bases 0 to 16384, one reference.
  testing::internal::CaptureStderr();
  CramRef::dropReference(&fa);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "ref 0:0-16384 refcnt 1\n");
  CramRef::dropReference(&fa);  // nothing registered any more

  // The driver and the walkers give their handles up through the BAM layer.
  CramRef* again = CramRef::forReference(&fa);
  // The dropped cache had already served a get, so a count of 1 afterwards shows that this one was
  // newly made.
  again->release(again->get("short", 0, 10));
  EXPECT_EQ(again->counters().gets, 1);
  BAMHandle::releaseReference(&fa);
  // Zero gets prove that the release above removed the old cache. The call itself registers
  // another one, which is why a last drop follows.
  EXPECT_EQ(CramRef::forReference(&fa)->counters().gets, 0);
  CramRef::dropReference(&fa);
}

// Random overlapping gets and releases from 8 threads on one cache and on
// two caches of one FASTA path: every pointer reads the right bases until
// released, and the counters add up.
TEST_F(RefFixture, ConcurrentUse) {
  // With a limit of four spans and up to seven pointers held by each thread, purges run constantly
  // beside gets, which is where a span still in use could be lost.
  cram_ref_settings().cache_size = 4;
  FAHandle fa1(path());
  // A copy of the handle has its own address and so gets its own cache, although both read the
  // same path.
  FAHandle fa2(fa1);
  CramRef* one = CramRef::forReference(&fa1);
  CramRef* two = CramRef::forReference(&fa2);
  constexpr int kThreads = 8, kOps = 1500;
  std::vector<int64_t> lengths(kThreads);
  // Each thread writes its own slot, so no lock is needed, and the main thread reads the slots
  // after the joins. Failures are counted here and asserted there.
  std::vector<int> bad(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // The seed is the thread number, so each thread draws the same sequence on every run. What
      // varies is how the threads interleave.
      std::mt19937 rng{unsigned(t)};
      struct Held {
        CramRef* c;
        const char* p;
        const char* name;
        int32_t start, len;
      };
      std::vector<Held> held;
      for (int i = 0; i < kOps; ++i) {
        // With seven pointers held a release is forced, with none held a get is forced, and in
        // between it is an even draw.
        if (held.size() > 6 || (!held.empty() && rng() % 2)) {
          size_t k = rng() % held.size();
          Held h = held[k];
          // The bases are compared just before the release, after other gets and purges have had
          // time to run. A span freed or overwritten while referenced shows up here.
          if (memcmp(h.p, bases(h.name).data() + h.start, size_t(h.len)) != 0) bad[size_t(t)]++;
          h.c->release(h.p);
          held.erase(held.begin() + long(k));
          continue;
        }
        // Odd threads use the first cache for each get, and even threads use it for about a
        // quarter of theirs, so it is shared by all eight while the second serves four.
        CramRef* c = (t % 2 || rng() % 4 == 0) ? one : two;
        const char* name = rng() % 5 ? "long" : "short";
        const int32_t clen = name[0] == 'l' ? kLongLen : kShortLen;
        const int32_t start = int32_t(rng() % uint32_t(clen));
        // The length is cut at the contig's end so that the sum kept here equals what the caches
        // count. A start of 4990 in "short" allows at most 10 bases.
        const int32_t len = std::min<int32_t>(int32_t(1 + rng() % 3000), clen - start);
        const char* p = c->get(name, start, start + len);
        lengths[size_t(t)] += len;
        // The start is always inside the contig, so null is an error here and not an empty range.
        if (!p) {
          bad[size_t(t)]++;
          continue;
        }
        held.push_back({c, p, name, start, len});
      }
      // The loop can end with pointers still held. They are checked and released so that dropping
      // the caches finds no reference.
      for (Held& h : held) {
        if (memcmp(h.p, bases(h.name).data() + h.start, size_t(h.len)) != 0) bad[size_t(t)]++;
        h.c->release(h.p);
      }
    });
  for (auto& th : threads) th.join();
  int64_t total = 0;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(bad[size_t(t)], 0) << "thread " << t;
    total += lengths[size_t(t)];
  }
  const CramRef::Counters a = one->counters(), b = two->counters();
  // A lost update in either counter would make the sum fall short of the total that the threads
  // kept themselves.
  EXPECT_EQ(a.get_length + b.get_length, total);
  EXPECT_GT(a.gets, 0);
  EXPECT_GT(b.gets, 0);
  // Nothing is held any more: dropping reports no referenced span.
  testing::internal::CaptureStderr();
  CramRef::dropReference(&fa1);
  CramRef::dropReference(&fa2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Frees the header and the reference table of a descriptor at scope end, also when an ASSERT
// leaves the test early. The cache set in the table is borrowed: the tests point it at a local
// object or at a registered cache.
struct FdHolder {
  cram_fd fd;
  ~FdHolder() {
    cram_header_release(fd.header);
    cram_reftable_free(fd.refs);
  }
};

// The caller owns the result until cram_fd_attach_header takes it. A header that is not attached
// has to be released by hand.
CramSamHeader* header_of(const std::string& text) { return cram_header_parse(text.c_str(), int64_t(text.size())); }

TEST_F(RefFixture, ReferenceTable) {
  FAHandle fa(path());
  // Declared before the holder, so the cache outlives the table that points to it.
  CramRef own(&fa, false);
  FdHolder w;
  w.fd.mode = 'w';
  w.fd.refs = cram_reftable_new();
  w.fd.refs->cache = &own;
  EXPECT_EQ(cram_fd_get_ref_span(&w.fd, nullptr, 0, 1, 10), nullptr);  // no header yet

  // Table indexes follow the @SQ lines: 0 is "long", 1 "short", 2 "other". The last is not in the
  // FASTA, and attaching must still succeed because no bases are asked for yet.
  ASSERT_EQ(cram_fd_attach_header(&w.fd, header_of("@SQ\tSN:long\tLN:1200000\n@SQ\tSN:short\tLN:5000\n"
                                                   "@SQ\tSN:other\tLN:10\n")),
            0);
  ASSERT_EQ(w.fd.refs->count, 3);
  // Positions are 1-based and inclusive, so 11 to 20 are the ten bases at offset 10.
  const char* p = cram_fd_get_ref_span(&w.fd, nullptr, 1, 11, 20);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string(p, 10), bases("short").substr(10, 10));
  cram_fd_release_ref_span(&w.fd, nullptr, p);
  // The table has three entries, so 3 is the first index past its end. Neither this nor -1 may
  // reach the cache, which the count of one get further down confirms.
  EXPECT_EQ(cram_fd_get_ref_span(&w.fd, nullptr, 3, 1, 10), nullptr);
  EXPECT_EQ(cram_fd_get_ref_span(&w.fd, nullptr, -1, 1, 10), nullptr);

  // An explicit cache is asked instead of the table's.
  CramRef other(&fa, false);
  p = cram_fd_get_ref_span(&w.fd, &other, 0, 1, 10);
  EXPECT_EQ(other.counters().gets, 1);
  EXPECT_EQ(own.counters().gets, 1);
  cram_fd_release_ref_span(&w.fd, &other, p);

  // A header without @SQ lines replaces the first one, so index 0 is no longer valid and the cache
  // sees no further get.
  ASSERT_EQ(cram_fd_attach_header(&w.fd, header_of("@HD\tVN:1.6\n")), 0);
  EXPECT_EQ(cram_fd_get_ref_span(&w.fd, nullptr, 0, 1, 10), nullptr);
  EXPECT_EQ(own.counters().gets, 1);
}

// The tag text is stored as "M5:value", so the value starts after three characters. A line without
// the tag gives an empty string.
std::string m5_of(const CramSamHeader* h, int i) {
  CramHeaderTag* t = cram_header_find_tag(h, h->refs[i].line, "M5", nullptr);
  return t ? std::string(t->text + 3) : "";
}

TEST_F(RefFixture, Md5Tags) {
  FAHandle fa(path());
  CramRef* cache = CramRef::forReference(&fa);
  {
    // Digests of the upper-cased bases; an M5 already present stays.
    FdHolder f;
    CramSamHeader* h = header_of("@SQ\tSN:long\tLN:1200000\n@SQ\tSN:short\tLN:5000\tM5:keepme\n");
    ASSERT_EQ(cram_fd_attach_header(&f.fd, h), 0);
    // The cache goes in after the attach, by which time the descriptor has its table.
    f.fd.refs->cache = cache;
    ASSERT_EQ(cram_ref_add_md5(&f.fd, h), 0);
    unsigned char d[16];
    // Sixteen digest bytes give 32 hex digits, plus one byte for the terminator.
    char hex[33];
    cram_md5(bases("long").data(), bases("long").size(), d);
    cram_md5_hex(d, hex);
    EXPECT_EQ(m5_of(h, 0), hex);
    EXPECT_EQ(m5_of(h, 1), "keepme");
  }
  {
    // More @SQ lines than the table holds: -1, no tag.
    FdHolder f;
    ASSERT_EQ(cram_fd_attach_header(&f.fd, header_of("@SQ\tSN:long\tLN:1200000\n")), 0);
    f.fd.refs->cache = cache;
    // This second header is never attached, so the holder does not own it and the test releases it
    // below.
    CramSamHeader* h = header_of("@SQ\tSN:long\tLN:1200000\n@SQ\tSN:short\tLN:5000\n");
    EXPECT_EQ(cram_ref_add_md5(&f.fd, h), -1);
    EXPECT_EQ(m5_of(h, 0), "");
    cram_header_release(h);
  }
  {
    // A contig the FASTA cannot deliver in full fails the call; one it does
    // not know at all throws; neither leaves a tag on the other lines.
    for (const char* second : {"@SQ\tSN:short\tLN:6000\n", "@SQ\tSN:chrZ\tLN:10\n"}) {
      FdHolder f;
      CramSamHeader* h = header_of(std::string("@SQ\tSN:long\tLN:1200000\n") + second);
      ASSERT_EQ(cram_fd_attach_header(&f.fd, h), 0);
      f.fd.refs->cache = cache;
      // Character 7 is the first letter of the name after "@SQ\tSN:", so 's' picks the short
      // contig, whose claimed 6000 bases exceed the 5000 in the FASTA.
      if (second[7] == 's') {
        EXPECT_EQ(cram_ref_add_md5(&f.fd, h), -1);
      } else {
        EXPECT_EQ(error_of([&] { cram_ref_add_md5(&f.fd, h); }), "Error: CramRef: Unknow reference chrZ\n");
      }
      // The first contig is fine by itself, so the missing tag shows that a failure on a later
      // line must leave the earlier ones untouched too.
      EXPECT_EQ(m5_of(h, 0), "");
    }
  }
  {
    // Without any reference the error reaches the caller.
    FdHolder f;
    CramSamHeader* h = header_of("@SQ\tSN:long\tLN:1200000\n");
    ASSERT_EQ(cram_fd_attach_header(&f.fd, h), 0);
    EXPECT_EQ(error_of([&] { cram_ref_add_md5(&f.fd, h); }), "Error: CramRef: missing reference");
  }
  CramRef::dropReference(&fa);
}

TEST_F(RefFixture, GzipFile) {
  const fs::path dir = fs::temp_directory_path() / ("cram_gzip." + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string src = (dir / "a.txt").string();
  std::string text;
  for (int i = 0; i < 5000; ++i) text += std::to_string(i) + "\tline\n";
  // The temporary stream closes at the end of the statement, so the text is on disk before it is
  // compressed.
  std::ofstream(src) << text;

  // Without a target name the output goes to the source name plus ".gz" and the source stays.
  ASSERT_EQ(gzip_file(src.c_str(), nullptr), 0);
  EXPECT_TRUE(fs::exists(src));
  EXPECT_EQ(cram_test::read_gzip(src + ".gz"), text);

  // The same name for source and target replaces the file by its compressed form without adding a
  // suffix.
  ASSERT_EQ(gzip_file(src.c_str(), src.c_str()), 0);
  EXPECT_EQ(cram_test::read_gzip(src), text);
  EXPECT_EQ(system(("gzip -t " + src).c_str()), 0);

  const std::string missing = (dir / "none.txt").string();
  EXPECT_EQ(error_of([&] { gzip_file(missing.c_str(), nullptr); }),
            "Error: Failed to open file " + missing + ", No such file or directory\n");

  // A write failure half-way (the file size limit stands in for a full
  // disk) keeps the original under its name and leaves nothing beside it.
  const std::string big = (dir / "big.bin").string();
  // Random bytes hardly compress, so the output of 1 MiB of noise is sure to pass the 65536-byte
  // limit set below.
  std::string noise(1 << 20, 0);
  std::mt19937 rng(3);
  for (char& c : noise) c = char(rng());
  std::ofstream(big, std::ios::binary) << noise;
  struct rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  // By default SIGXFSZ ends the process. When it is ignored, the write past the limit fails with
  // an error that the code under test can report.
  auto* old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered, so an ordinary user may raise it again afterwards.
  small.rlim_cur = 65536;
  setrlimit(RLIMIT_FSIZE, &small);
  const std::string err = error_of([&] { gzip_file(big.c_str(), big.c_str()); });
  // The limit holds for the whole process, so it is lifted before the checks, whose own output may
  // go to a file.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, old_handler);
  // Finding the text at position 0 makes this a prefix test, and the system's error text after the
  // comma is left open.
  EXPECT_EQ(err.rfind("Error: Failed to write to file " + big + ", ", 0), 0u) << err;
  EXPECT_EQ(cram_test::read_file(big).size(), noise.size());
  int entries = 0;
  // Counts names that begin with "big.bin", so a temporary file named after the original would
  // make it 2.
  for (auto& e : fs::directory_iterator(dir)) entries += e.path().filename().string().rfind("big.bin", 0) == 0;
  EXPECT_EQ(entries, 1);
  fs::remove_all(dir);
}

}  // namespace
