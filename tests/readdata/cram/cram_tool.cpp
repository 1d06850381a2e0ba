// Developer tool for end-to-end checks of the CRAM codecs.
//
//   cram_tool rans -d FILE        decodes a rANS stream to stdout
//   cram_tool rans -0|-1 FILE     encodes FILE with order 0 or 1 to stdout
//
// Exit status 1 with a message when the input cannot be read or decoded.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "readdata/cram/rANS_static.h"

int main(int argc, char** argv) {
  if (argc != 4 || strcmp(argv[1], "rans") != 0 ||
      (strcmp(argv[2], "-d") != 0 && strcmp(argv[2], "-0") != 0 && strcmp(argv[2], "-1") != 0)) {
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
