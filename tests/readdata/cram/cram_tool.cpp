// Developer tool for end-to-end checks of the CRAM library.
//
//   cram_tool rans -d FILE        decodes a rANS stream to stdout
//   cram_tool rans -0|-1 FILE     encodes FILE with order 0 or 1 to stdout
//   cram_tool md5 REF.fa          "SN\tM5" of every contig of REF.fa.fai, as a
//                                 written CRAM header gets them
//   cram_tool refstat REF.fa      reads through two caches on one FASTA path,
//                                 leaving the second registered at exit
//
// Exit status 1 with a message when the input cannot be read or decoded.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "readdata/cram/cram_file.h"
#include "readdata/cram/cram_ref.h"
#include "readdata/cram/cram_ref_md5.h"
#include "readdata/cram/cram_reftable.h"
#include "readdata/cram/cram_sam_header.h"
#include "readdata/cram/rANS_static.h"
#include "readdata/ref/fasta.h"

namespace {

int rans_main(int argc, char** argv) {
  if (argc != 4 || (strcmp(argv[2], "-d") != 0 && strcmp(argv[2], "-0") != 0 && strcmp(argv[2], "-1") != 0)) {
    fprintf(stderr, "usage: cram_tool rans -d|-0|-1 FILE\n");
    return 2;
  }
  std::ifstream in(argv[3], std::ios::binary);
  if (!in) {
    fprintf(stderr, "cram_tool: cannot open %s\n", argv[3]);
    return 1;
  }
  std::vector<unsigned char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  uint32_t n = 0;
  unsigned char* out = nullptr;
  if (argv[2][1] == 'd')
    out = rans_uncompress_by_order(data.data(), static_cast<uint32_t>(data.size()), &n);
  else if (!data.empty())
    out = rans_compress_by_order(data.data(), static_cast<uint32_t>(data.size()), &n, argv[2][1] - '0');
  if (!out) {
    fprintf(stderr, "cram_tool: %s: %s failed\n", argv[3], argv[2][1] == 'd' ? "decoding" : "encoding");
    return 1;
  }
  bool ok = fwrite(out, 1, n, stdout) == n && fflush(stdout) == 0;
  free(out);
  return ok ? 0 : 1;
}

int md5_main(const char* ref_path) {
  FAHandle fa(ref_path);
  std::string text;
  for (const std::string& name : fa.index().names)
    text += "@SQ\tSN:" + name + "\tLN:" + std::to_string(fa.index().entries.find(name)->second.length) + "\n";
  cram_fd fd;
  CramSamHeader* h = cram_header_parse(text.c_str(), int64_t(text.size()));
  if (!h || cram_fd_attach_header(&fd, h) != 0) {
    fprintf(stderr, "cram_tool: %s: cannot build the header\n", ref_path);
    return 1;
  }
  fd.refs->cache = CramRef::forReference(&fa);
  int rc = cram_ref_add_md5(&fd, h);
  if (rc == 0) {
    for (int32_t i = 0; i < h->ref_count; ++i) {
      CramHeaderTag* m5 = cram_header_find_tag(h, h->refs[i].line, "M5", nullptr);
      printf("%s\t%s\n", h->refs[i].name, m5 ? m5->text + 3 : "-");
    }
  } else {
    fprintf(stderr, "cram_tool: %s: M5 computation failed\n", ref_path);
  }
  cram_header_release(fd.header);
  cram_reftable_free(fd.refs);
  CramRef::dropReference(&fa);
  return rc == 0 ? 0 : 1;
}

int refstat_main(const char* ref_path) {
  static FAHandle a(ref_path);
  static FAHandle b(a);
  const std::string& first = a.index().names.at(0);
  for (FAHandle* fa : {&a, &b}) {
    CramRef* c = CramRef::forReference(fa);
    const char* p = c->get(first.c_str(), 0, 100);
    const char* q = c->get(first.c_str(), 10, 20);
    c->release(p);
    c->release(q);
  }
  CramRef::dropReference(&a);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc >= 2 && strcmp(argv[1], "rans") == 0) return rans_main(argc, argv);
    if (argc == 3 && strcmp(argv[1], "md5") == 0) return md5_main(argv[2]);
    if (argc == 3 && strcmp(argv[1], "refstat") == 0) return refstat_main(argv[2]);
  } catch (const std::exception& e) {
    fprintf(stderr, "cram_tool: %s", e.what());
    return 1;
  }
  fprintf(stderr, "usage: cram_tool rans -d|-0|-1 FILE | md5 REF.fa | refstat REF.fa\n");
  return 2;
}
