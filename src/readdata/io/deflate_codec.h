// libdeflate as the BGZF and CRAM codecs use it: one mapping of zlib-style
// levels, and compressors and decompressors kept per thread, since allocating
// one costs more than compressing a small block.
#pragma once

#include <memory>

struct libdeflate_compressor;
struct libdeflate_decompressor;

// libdeflate's levels run past zlib's; zlib's default (-1), and anything else
// outside 0..9, is its level 6.
int deflate_codec_level(int level);

struct DeflateCompressorFree {
  void operator()(libdeflate_compressor* c) const;
};
struct DeflateDecompressorFree {
  void operator()(libdeflate_decompressor* d) const;
};
using DeflateCompressorPtr = std::unique_ptr<libdeflate_compressor, DeflateCompressorFree>;
using DeflateDecompressorPtr = std::unique_ptr<libdeflate_decompressor, DeflateDecompressorFree>;

// A compressor at deflate_codec_level(level) (never level 0: stored data is
// the caller's business) or a decompressor, owned by the calling thread and
// reused by every later call on it. Null only when allocation fails.
libdeflate_compressor* thread_deflate_compressor(int level);
libdeflate_decompressor* thread_deflate_decompressor();
