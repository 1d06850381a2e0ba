// Developer tool for the VCF sorter and the sorted-file merger.
//
//   vcf_sort_tool sort [-t THREADS] [-T TMPDIR] [-b RECORDS] [-g GROUPS] [-H]
//                 REF.fai OUT IN...
//       Sorts the inputs into OUT (".gz": BGZF with ".tbi", else ".idx").
//       The contig list comes from the ".fai". -H keeps the first input's
//       header (as sortVcfFiles does); without it the output header lists the
//       contigs only.
//   vcf_sort_tool merge REF.fai OUT IN...
//       Merges sorted inputs, keeping the first input's header.
// Errors go to stderr as "vcf_sort_tool: <message>" with status 1.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/thread_coop.h"
#include "readdata/ref/fasta.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_sorter.h"

namespace {

void loadFai(const char* path, std::vector<std::string>& names, std::vector<Contig>& contigs) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error(std::string("cannot read ") + path);
  std::string line;
  std::vector<uint32_t> lengths;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string name;
    unsigned long len = 0;
    if (!(f >> name >> len)) continue;
    names.push_back(name);
    lengths.push_back(uint32_t(len));
  }
  for (size_t i = 0; i < names.size(); ++i) contigs.push_back({names[i].c_str(), 0, lengths[i]});
}

int usage() {
  std::fprintf(stderr,
               "usage: vcf_sort_tool sort [-t N] [-T DIR] [-b RECORDS] [-g GROUPS] [-H] REF.fai OUT IN...\n"
               "       vcf_sort_tool merge REF.fai OUT IN...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string cmd = argv[1];
  int threads = 1, records = 1000000, groups = 256;
  std::string tmpdir;
  bool keepHeader = false;
  int i = 2;
  for (; i < argc && argv[i][0] == '-' && argv[i][1]; ++i) {
    std::string o = argv[i];
    auto val = [&]() -> const char* {
      if (i + 1 >= argc) throw std::invalid_argument(o + " needs a value");
      return argv[++i];
    };
    try {
      if (o == "-t") threads = std::atoi(val());
      else if (o == "-T") tmpdir = val();
      else if (o == "-b") records = std::atoi(val());
      else if (o == "-g") groups = std::atoi(val());
      else if (o == "-H") keepHeader = true;
      else return usage();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "vcf_sort_tool: %s\n", e.what());
      return 2;
    }
  }
  if (argc - i < 3) return usage();
  const char* fai = argv[i];
  std::string out = argv[i + 1];
  std::vector<std::string> inputs(argv + i + 2, argv + argc);
  std::vector<std::string> names;
  std::vector<Contig> contigs;
  std::unique_ptr<thread_coop> pool;
  int rc = 0;
  try {
    loadFai(fai, names, contigs);
    if (cmd == "sort") {
      if (threads > 1) {
        pool = std::make_unique<thread_coop>();
        for (int t = 1; t < threads; ++t) pool->add_thread([] {});
      }
      VcfSorter sorter("vcf_sort_tool", contigs, out, records, groups);
      if (keepHeader) {
        VCFHeader h;
        readVcfHeaderFile(inputs[0], h);
        sorter.setHeader(h);
      }
      sorter.setTempDir(tmpdir);
      sorter.setPool(pool.get());
      for (const std::string& p : inputs) sorter.addFile(p);
      sorter.finish();
    } else if (cmd == "merge") {
      VcfFileMerger("vcf_sort_tool", contigs, inputs, out, nullptr);
    } else {
      return usage();
    }
  } catch (const std::exception& e) {
    const char* m = e.what();
    std::fprintf(stderr, "vcf_sort_tool: %s%s", m, m[0] && m[std::strlen(m) - 1] == '\n' ? "" : "\n");
    rc = 1;
  }
  if (pool) pool->join();
  return rc;
}
