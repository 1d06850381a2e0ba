// Developer tool for the feature indexes: indexes a VCF and answers region
// queries through the index, so end-to-end tests can compare against tabix.
//
//   index_tool index IN OUT            copy IN to OUT (BGZF for .gz) + index
//   index_tool query DATA REGION...    print the records overlapping each
//                                      region (chr, chr:beg, chr:beg-end;
//                                      1-based inclusive), found via the index
//   index_tool regions DATA REGION...  the same, each region's records after
//                                      a line "@region REGION" (many regions
//                                      checked one by one from one start)
//   index_tool info DATA               index form, record type and contigs
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "readdata/index/genome_index.h"
#include "readdata/index/index_vcf.h"
#include "readdata/io/iohandle.h"
#include "readdata/index/linear_index.h"
#include "readdata/index/tabix.h"

namespace {

int usage() {
  fprintf(stderr, "usage: index_tool index IN OUT | query DATA REGION... | regions DATA REGION... | info DATA\n");
  return 2;
}

std::unique_ptr<GenomeIndex> load_index(const char* data) {
  std::unique_ptr<GenomeIndex> idx(GenomeIndex::create(data, IndexOptions()));
  if (!idx->load(data)) {
    fprintf(stderr, "Failed to load index for %s\n", data);
    return nullptr;
  }
  return idx;
}

bool parse_region(const std::string& r, std::string& chrom, uint32_t& begin, uint32_t& end) {
  size_t colon = r.rfind(':');
  begin = 0;
  end = UINT32_MAX;
  if (colon == std::string::npos) {
    chrom = r;
    return true;
  }
  chrom = r.substr(0, colon);
  std::string rest = r.substr(colon + 1);
  char* e;
  unsigned long b = std::strtoul(rest.c_str(), &e, 10);
  if (e == rest.c_str() || b == 0) return false;
  begin = static_cast<uint32_t>(b - 1);
  if (*e == '-') {
    unsigned long x = std::strtoul(e + 1, &e, 10);
    end = static_cast<uint32_t>(x);
  }
  return *e == 0 && end > begin;
}

int query(const char* data, int n, char** regions, bool marks) {
  auto idx = load_index(data);
  if (!idx) return 1;
  std::unique_ptr<IOHandle> in(IOHandle::create(data, "r"));
  if (!in) {
    fprintf(stderr, "Failed to open file %s: %s\n", data, strerror(errno));
    return 1;
  }
  std::vector<char> buf(1 << 20);
  for (int i = 0; i < n; ++i) {
    std::string chrom;
    uint32_t qb, qe;
    if (!parse_region(regions[i], chrom, qb, qe)) {
      fprintf(stderr, "Bad region %s\n", regions[i]);
      return 1;
    }
    if (marks) printf("@region %s\n", regions[i]);
    const GenomeIndex::ContigIndex* ci = idx->contigIndex(chrom);
    std::vector<GenomeIndex::Chunk> chunks;
    if (!ci || !ci->query(qb, qe, chunks)) continue;
    for (const auto& c : chunks) {
      if (in->seek(c.begin, SEEK_SET) < 0) {
        fprintf(stderr, "Seek failed in %s: %s\n", data, in->strerror());
        return 1;
      }
      bool stop = false;
      while (!stop) {
        // The record starting at or after the chunk end belongs to the next chunk.
        if (in->seek(0, SEEK_CUR) >= c.end) break;
        int64_t len = in->read_until(buf.data(), static_cast<int64_t>(buf.size()), '\n');
        if (len < 0) {
          fprintf(stderr, "Read failed in %s: %s\n", data, in->strerror());
          return 1;
        }
        if (len == 0) break;
        if (buf[0] == '#') continue;
        const char* ctext;
        size_t clen;
        int64_t b, e;
        if (!vcf_line_extent(buf.data(), static_cast<size_t>(len), &ctext, &clen, &b, &e)) continue;
        if (std::string(ctext, clen) != chrom) continue;
        if (b >= qe) {
          stop = true;
          break;
        }
        if (e > b && e > qb) fwrite(buf.data(), 1, static_cast<size_t>(len), stdout);
      }
    }
  }
  return 0;
}

int info(const char* data) {
  auto idx = load_index(data);
  if (!idx) return 1;
  if (auto* li = dynamic_cast<LinearIndex*>(idx.get()))
    printf("form idx\ntype %d\nversion %d\n", li->header().type, li->header().version);
  else if (auto* tb = dynamic_cast<Tabix*>(idx.get()))
    printf("form tbi\nformat %d\n", tb->header().format);
  printf("records %u\n", idx->totalCount());
  for (const Contig& c : idx->contigs()) {
    const auto* ci = idx->contigIndex(c.name);
    printf("contig %s %u %d\n", c.name, c.length, ci ? ci->featureCount : -1);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  std::string cmd = argv[1];
  try {
    if (cmd == "index" && argc == 4) {
      indexVcfFile(argv[2], argv[3]);
      return 0;
    }
    if (cmd == "query" && argc >= 3) return query(argv[2], argc - 3, argv + 3, false);
    if (cmd == "regions" && argc >= 3) return query(argv[2], argc - 3, argv + 3, true);
    if (cmd == "info" && argc == 3) return info(argv[2]);
  } catch (const std::exception& e) {
    fprintf(stderr, "%s", e.what());
    size_t n = strlen(e.what());
    if (n == 0 || e.what()[n - 1] != '\n') fputc('\n', stderr);
    return 1;
  }
  return usage();
}
