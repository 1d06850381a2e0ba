/*
 * Maps zlib-style levels onto libdeflate's and gives each thread its own codecs, allocated on
 * first use and freed when the thread ends.
 */
#include "readdata/io/deflate_codec.h"

#include <libdeflate.h>

#include <array>

int deflate_codec_level(int level) { return level < 0 || level > 9 ? 6 : level; }

void DeflateCompressorFree::operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
void DeflateDecompressorFree::operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }

libdeflate_compressor* thread_deflate_compressor(int level) {
  level = deflate_codec_level(level);
  if (level == 0) level = 1;
  thread_local std::array<DeflateCompressorPtr, 10> compressors;
  // The level is 1 to 9 here, so slot 0 stays empty. A failed allocation leaves the slot null and
  // the next call tries again.
  DeflateCompressorPtr& c = compressors[static_cast<size_t>(level)];
  if (!c) c.reset(libdeflate_alloc_compressor(level));
  return c.get();
}

libdeflate_decompressor* thread_deflate_decompressor() {
  thread_local DeflateDecompressorPtr d;
  if (!d) d.reset(libdeflate_alloc_decompressor());
  return d.get();
}
