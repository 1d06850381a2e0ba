// Appending sharded BGZF VCF parts: the owner's addTempFile of 8 shard files
// (raw block copies plus index translation) and close (".tbi"). The shard
// files are made once through writer clones. With QV_BENCH_PEER_DIR set, the
// same records are also written as 8 standalone bgzipped VCFs (part0.vcf.gz
// ...) for `bcftools concat --naive` + `tabix` in bench/vcfwriter.sh.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "readdata/io/bgzf_handle.h"
#include "readdata/io/iohandle.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_writer.h"

namespace {

constexpr int kShards = 8;
constexpr int kRecordsPerShard = 250000;

struct Parts {
  std::string dir;
  std::vector<std::string> paths;
  std::vector<std::unique_ptr<VCFWriter::Result>> results;
  int64_t bytes = 0;
};

std::string record(uint32_t pos) {
  char line[160];
  std::snprintf(line, sizeof line, "chr1\t%u\t.\tA\tC\t%u.5\tPASS\tDP=%u;MQ=60\tGT:GQ:DP\t0/1:%u:%u\n", pos + 1,
                pos % 997, pos % 61, pos % 99, pos % 47);
  return line;
}

Parts& parts() {
  static Parts* p = [] {
    auto* p = new Parts;
    char tmpl[] = "/tmp/qv_bench_vcfw_XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    p->dir = tmpl;
    VCFWriter owner("bench");
    owner.open(p->dir + "/owner.vcf.gz");
    std::unique_ptr<VCFWriter> clone(owner.clone());
    const char* peer = std::getenv("QV_BENCH_PEER_DIR");
    for (int s = 0; s < kShards; ++s) {
      std::string path = p->dir + "/part_" + std::to_string(s) + ".vcf.gz";
      clone->open(path);
      clone->beginContig("chr1");
      std::unique_ptr<IOHandle> peerOut;
      if (peer) {
        peerOut.reset(IOHandle::create((std::string(peer) + "/part" + std::to_string(s) + ".vcf.gz").c_str(), "w"));
        peerOut->puts("##fileformat=VCFv4.2\n##contig=<ID=chr1,length=100000000>\n"
                      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS\n");
      }
      for (int i = 0; i < kRecordsPerShard; ++i) {
        uint32_t pos = uint32_t(s * kRecordsPerShard + i) * 10;
        std::string line = record(pos);
        VCFWriter::IndexEntry e(clone.get(), pos, pos + 1);
        clone->output()->write(line.data(), int64_t(line.size()));
        if (peerOut) peerOut->write(line.data(), int64_t(line.size()));
        p->bytes += int64_t(line.size());
      }
      auto r = std::make_unique<VCFWriter::Result>();
      clone->endContig(r.get());
      clone->close();
      if (peerOut) peerOut->close();
      p->paths.push_back(path);
      p->results.push_back(std::move(r));
    }
    owner.close();
    return p;
  }();
  return *p;
}

void BM_AppendBgzfShards(benchmark::State& state) {
  Parts& p = parts();
  const std::string out = p.dir + "/out.vcf.gz";
  for (auto _ : state) {
    VCFWriter w("bench");
    w.open(out);
    VCFHeader h;
    h.addItem("contig", "chr1", "length", "100000000", nullptr);
    w.writeHeader(h);
    for (int s = 0; s < kShards; ++s) {
      // addResult consumes nothing of the result: the same parts are reused.
      w.addTempFile(p.results[size_t(s)].get(), p.paths[size_t(s)]);
    }
    w.close();
  }
  state.SetBytesProcessed(state.iterations() * p.bytes);
  state.counters["out_MB"] = double(IOHandle::file_size(out.c_str())) / 1e6;
}
BENCHMARK(BM_AppendBgzfShards)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
