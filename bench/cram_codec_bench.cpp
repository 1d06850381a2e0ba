// CRAM codecs on one core: rANS order 0 and 1 encode and decode on the
// public quality vectors q40+dir and qvar, and the block compression choice
// over the blocks of one container (default 3.0 mask, level 5), with the
// share of time its trial blocks take.
//
//   build/bench/bench_cram_codec [--benchmark_repetitions=5]
// The vectors are the copies in tests/data/conformance/cram/codecs. The
// container is the first data container of QV_BENCH_CRAM (a 3.0 CRAM), by
// default of level-4.cram of the public conformance set in ../shared beside
// the checkout (20,000 records in one container; too large to keep with the
// tests). Benchmarks are not part of CI.
// Targets on an idle core: decode >= 300 MB/s (order 0), >= 200 MB/s
// (order 1); encode >= 150 MB/s for both.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/cram/cram_file.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/rANS_static.h"

namespace {

using Bytes = std::vector<unsigned char>;


Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The text a vector encodes: the first field of each line of its source.
Bytes vector_text(const std::string& name) {
  std::string path = std::string(QV_SOURCE_DIR) + "/tests/data/conformance/cram/codecs/gzip/" + name + ".gz";
  gzFile f = gzopen(path.c_str(), "rb");
  Bytes out;
  if (!f) return out;
  std::string all;
  char buf[65536];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
  gzclose(f);
  size_t i = 0;
  while (i < all.size()) {
    size_t nl = all.find('\n', i);
    if (nl == std::string::npos) nl = all.size();
    size_t s = all.find_first_not_of(" \t", i);
    if (s < nl) {
      size_t e = std::min(all.find_first_of(" \t", s), nl);
      out.insert(out.end(), all.begin() + static_cast<long>(s), all.begin() + static_cast<long>(e));
    }
    i = nl + 1;
  }
  return out;
}

const Bytes& text_of(const std::string& name) {
  static std::map<std::string, Bytes> cache;
  auto it = cache.find(name);
  if (it == cache.end()) it = cache.emplace(name, vector_text(name)).first;
  return it->second;
}

void rans_encode(benchmark::State& state, const std::string& name, int order) {
  const Bytes& in = text_of(name);
  if (in.empty()) {
    state.SkipWithError("vector source not found in tests/data/conformance/cram/codecs");
    return;
  }
  for (auto _ : state) {
    uint32_t n = 0;
    unsigned char* out = rans_compress_by_order(in.data(), static_cast<uint32_t>(in.size()), &n, order);
    benchmark::DoNotOptimize(out);
    free(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void rans_decode(benchmark::State& state, const std::string& name, int order) {
  const Bytes& in = text_of(name);
  if (in.empty()) {
    state.SkipWithError("vector source not found in tests/data/conformance/cram/codecs");
    return;
  }
  uint32_t clen = 0;
  std::unique_ptr<unsigned char, decltype(&free)> enc(
      rans_compress_by_order(in.data(), static_cast<uint32_t>(in.size()), &clen, order), &free);
  for (auto _ : state) {
    uint32_t n = 0;
    unsigned char* out = rans_uncompress_by_order(enc.get(), clen, &n);
    if (!out || n != in.size()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out);
    free(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

// The decompressed blocks of the first data container (after the header
// container) of a 3.0 CRAM.
std::vector<Bytes> container_blocks(std::vector<int32_t>* ids) {
  const char* env = getenv("QV_BENCH_CRAM");
  std::string path =
      env ? env : std::string(QV_SOURCE_DIR) + "/../shared/formats/conformance/cram/3.0/passed/level-4.cram";
  Bytes file = read_file(path);
  std::vector<Bytes> out;
  if (file.size() < 26) return out;
  cram_fd fd;
  fd.version = kCramVersion30;
  fd.fp = fmemopen(file.data(), file.size(), "rb");
  if (!fd.fp) return out;
  fseek(fd.fp, 26, SEEK_SET);
  for (int c = 0; c < 2 && out.empty(); c++) {
    int32_t length, v, nblocks, nland;
    int64_t l;
    if (int32_read(&fd, &length) != 4) break;
    for (int i = 0; i < 4; i++) itf8_read(&fd, &v);
    ltf8_read(&fd, &l);
    ltf8_read(&fd, &l);
    itf8_read(&fd, &nblocks);
    itf8_read(&fd, &nland);
    for (int i = 0; i < nland; i++) itf8_read(&fd, &v);
    int32_read(&fd, &v);
    long start = ftell(fd.fp);
    while (ftell(fd.fp) - start < length) {
      cram_block* b = cram_read_block(&fd);
      if (!b) break;
      if (c == 1 && (b->content_type == EXTERNAL || b->content_type == CORE) && cram_uncompress_block(b) == 0 &&
          b->uncomp_size > 0) {
        out.emplace_back(b->data, b->data + b->uncomp_size);
        ids->push_back(b->content_id);
      }
      cram_free_block(b);
    }
    fseek(fd.fp, start + length, SEEK_SET);
  }
  fclose(fd.fp);
  return out;
}

// Ten slices' worth of the container's blocks through one metrics record per
// content id, as the container encoder does.
void compress_container(benchmark::State& state) {
  static std::vector<int32_t> ids;
  static std::vector<Bytes> blocks = container_blocks(&ids);
  if (blocks.empty()) {
    state.SkipWithError("benchmark CRAM not found (set QV_BENCH_CRAM)");
    return;
  }
  cram_fd fd;
  fd.version = kCramVersion30;
  const int32_t mask = kCramMaskGzip | kCramMaskGzipRle | kCramMaskRans0 | kCramMaskRans1;
  double trial_ns = 0, all_ns = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    std::map<int32_t, cram_metrics*> metrics;
    for (int slice = 0; slice < 10; slice++)
      for (size_t i = 0; i < blocks.size(); i++) {
        cram_metrics*& m = metrics[ids[i]];
        if (!m) m = cram_new_metrics();
        cram_block* b = cram_new_block(EXTERNAL, ids[i]);
        block_append(b, blocks[i].data(), blocks[i].size());
        bool trial = m->trials_left > 0 || m->next_trial <= 1;
        auto t0 = std::chrono::steady_clock::now();
        if (cram_compress_block(&fd, b, m, mask, 5) != 0) state.SkipWithError("compression failed");
        double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
        all_ns += ns;
        if (trial) trial_ns += ns;
        bytes += blocks[i].size();
        cram_free_block(b);
      }
    for (auto& [id, m] : metrics) free(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["trial_share"] = all_ns > 0 ? trial_ns / all_ns : 0;
  state.counters["blocks"] = static_cast<double>(blocks.size());
}

}  // namespace

BENCHMARK_CAPTURE(rans_encode, q40dir_o0, std::string("q40+dir"), 0);
BENCHMARK_CAPTURE(rans_encode, q40dir_o1, std::string("q40+dir"), 1);
BENCHMARK_CAPTURE(rans_encode, qvar_o0, std::string("qvar"), 0);
BENCHMARK_CAPTURE(rans_encode, qvar_o1, std::string("qvar"), 1);
BENCHMARK_CAPTURE(rans_decode, q40dir_o0, std::string("q40+dir"), 0);
BENCHMARK_CAPTURE(rans_decode, q40dir_o1, std::string("q40+dir"), 1);
BENCHMARK_CAPTURE(rans_decode, qvar_o0, std::string("qvar"), 0);
BENCHMARK_CAPTURE(rans_decode, qvar_o1, std::string("qvar"), 1);
BENCHMARK(compress_container)->Unit(benchmark::kMillisecond);
