// SAM header text as the CRAM library parses it: any bytes, no terminator
// after them. A text that parses must rebuild into text that parses again
// with the same references and, rebuilt once more, the same lines (their
// type order may differ: it follows the order in which types first appear).
// Every refused text writes its reason on the error stream (scripts/fuzz.sh
// closes it).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "readdata/cram/cram_sam_header.h"

namespace {

std::vector<std::string> sorted_lines(const CramSamHeader* h) {
  std::vector<std::string> out;
  const char* s = cram_header_text(h);
  size_t n = static_cast<size_t>(cram_header_text_length(h));
  for (size_t i = 0; i < n;) {
    const char* nl = static_cast<const char*>(memchr(s + i, '\n', n - i));
    size_t end = nl ? static_cast<size_t>(nl - s) : n;
    out.emplace_back(s + i, end - i);
    i = end + 1;
  }
  std::sort(out.begin(), out.end());
  return out;
}

void fail(const char* why) {
  fprintf(stdout, "CRAM header round trip: %s\n", why);
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;  // length 0 means "up to the terminator"
  // An exact-size copy: a read past the given length is an address error.
  char* text = static_cast<char*>(malloc(size));
  memcpy(text, data, size);
  CramSamHeader* h = cram_header_parse(text, static_cast<int64_t>(size));
  free(text);
  if (!h) return 0;
  if (cram_header_rebuild_text(h) != 0) fail("rebuild failed");
  std::string once(cram_header_text(h), static_cast<size_t>(cram_header_text_length(h)));
  CramSamHeader* again = once.empty() ? cram_header_new() : cram_header_parse(once.data(), once.size());
  if (!again) fail("rebuilt text does not parse");
  if (again->ref_count != h->ref_count) fail("reference count changed");
  for (int32_t i = 0; i < h->ref_count; ++i) {
    const CramHeaderRef& a = h->refs[i];
    const CramHeaderRef& b = again->refs[i];
    if ((a.name == nullptr) != (b.name == nullptr) || (a.name && strcmp(a.name, b.name) != 0) ||
        a.length != b.length)
      fail("reference changed");
  }
  if (cram_header_rebuild_text(again) != 0) fail("second rebuild failed");
  if (sorted_lines(again) != sorted_lines(h)) fail("lines changed");
  cram_header_release(again);
  cram_header_release(h);
  return 0;
}
