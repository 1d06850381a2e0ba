// The per-read and per-region CIGAR work of the haplotype-based callers.
//
// ProjectAndLeftAlign: 150-base reads with 0-2 indels against haplotypes
// that differ from a 500-base reference by 0-3 events, projected through the
// haplotype's CIGAR and left-aligned against the reference, as the callers'
// realignment does once per read per region (target: >= 2 M reads/s per
// thread; items_per_second is reads/s).
// TrimRegion: the trimmer on a region of 16 haplotypes of about 500 bases
// (events from the haplotypes' CIGARs, spans, cuts); time is per region.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/assembler/cigar_utils.h"
#include "algo/assembler/haplotype.h"
#include "algo/assembler/trimmer.h"

namespace {

constexpr int kRefLen = 500;

std::string randomBases(std::mt19937& rng, int n) {
  std::string s(size_t(n), 'A');
  for (char& c : s) c = "ACGT"[rng() % 4];
  return s;
}

// Applies up to `events` SNPs and 1-5 base indels to `ref`, at least 20
// bases apart, with the CIGAR of the result against `ref`.
void mutate(std::mt19937& rng, const std::string& ref, int events, std::string& out, Cigar& cigar) {
  std::vector<int> at;
  for (int i = 0; i < events; ++i) at.push_back(40 + int(rng() % uint32_t(ref.size() - 80)));
  std::sort(at.begin(), at.end());
  out.clear();
  cigar.clear();
  size_t r = 0;
  for (int p : at) {
    if (size_t(p) < r + 20) continue;
    out.append(ref, r, size_t(p) - r);
    cigar.add(int32_t(size_t(p) - r), kCigarM);
    r = size_t(p);
    const int kind = int(rng() % 3), len = 1 + int(rng() % 5);
    if (kind == 0) {
      out += ref[r] == 'A' ? 'C' : 'A';
      cigar.add(1, kCigarM);
      r += 1;
    } else if (kind == 1) {
      out += randomBases(rng, len);
      cigar.add(len, kCigarI);
    } else {
      cigar.add(len, kCigarD);
      r += size_t(len);
    }
  }
  out.append(ref, r, std::string::npos);
  cigar.add(int32_t(ref.size() - r), kCigarM);
}

struct ReadCase {
  Cigar readCigar;
  int start;  // in the haplotype
  std::string read;
  int hap;
};

struct ReadSet {
  std::string ref;
  std::vector<std::string> haps;
  std::vector<Cigar> hapCigars;
  std::vector<ReadCase> reads;
};

ReadSet makeReads(int n) {
  std::mt19937 rng(99);
  ReadSet s;
  s.ref = randomBases(rng, kRefLen);
  for (int h = 0; h < 16; ++h) {
    std::string b;
    Cigar c;
    mutate(rng, s.ref, int(rng() % 4), b, c);
    s.haps.push_back(b);
    s.hapCigars.push_back(c);
  }
  while (int(s.reads.size()) < n) {
    ReadCase rc;
    rc.hap = int(rng() % s.haps.size());
    const std::string& hap = s.haps[size_t(rc.hap)];
    rc.start = int(rng() % uint32_t(hap.size() - 160));
    mutate(rng, hap.substr(size_t(rc.start), 155), int(rng() % 3), rc.read, rc.readCigar);
    // Keep only reads whose projection left-aligns cleanly.
    Cigar out;
    const int shift = projectCigarToReference(rc.readCigar, s.hapCigars[size_t(rc.hap)], out, rc.start);
    try {
      leftAlignCigarSequentially(out, s.ref.data() + shift, kRefLen - shift, rc.read.data(), int64_t(rc.read.size()),
                                 0, 0, out);
    } catch (const std::exception&) {
      continue;
    }
    s.reads.push_back(std::move(rc));
  }
  return s;
}

void BM_ProjectAndLeftAlign(benchmark::State& state) {
  static const ReadSet set = makeReads(4096);
  Cigar out;
  size_t i = 0;
  for (auto _ : state) {
    const ReadCase& rc = set.reads[i++ & 4095];
    out.clear();
    const int shift = projectCigarToReference(rc.readCigar, set.hapCigars[size_t(rc.hap)], out, rc.start);
    leftAlignCigarSequentially(out, set.ref.data() + shift, kRefLen - shift, rc.read.data(),
                               int64_t(rc.read.size()), 0, 0, out);
    benchmark::DoNotOptimize(out.words().data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_ProjectAndLeftAlign);

void BM_TrimRegion(benchmark::State& state) {
  std::mt19937 rng(5);
  const std::string refBases = randomBases(rng, kRefLen);
  Haplotype ref;
  ref.bases = refBases.c_str();
  ref.len = refBases.size();
  ref.loc = {0, 10000, 10000 + kRefLen, "chr1"};
  ref.isRef = true;
  ref.cigar.add(kRefLen, kCigarM);
  std::vector<std::string> bases(15);
  std::vector<std::unique_ptr<Haplotype>> own;
  std::vector<Haplotype*> list{&ref};
  for (auto& b : bases) {
    auto h = std::make_unique<Haplotype>();
    mutate(rng, refBases, 1 + int(rng() % 3), b, h->cigar);
    h->bases = b.c_str();
    h->len = b.size();
    h->loc = ref.loc;
    list.push_back(h.get());
    own.push_back(std::move(h));
  }
  const GenomeLoc active{0, 10100, 10400, "chr1"};
  std::vector<Haplotype*> out;
  for (auto _ : state) {
    GenomeLoc trimmed, padded;
    Trimmer().trim(active, 100, ref, list, trimmed, padded, out, false, nullptr);
    for (Haplotype* h : out) delete h;
    out.clear();
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_TrimRegion)->Unit(benchmark::kMicrosecond);

}  // namespace
