// MD5 of reference stretches: the M5 tags of @SQ lines and the slice
// checksums of the CRAM reader and encoder.
#pragma once

#include <cstddef>

struct evp_md_ctx_st;

class CramMd5 {
 public:
  CramMd5();  // throws std::bad_alloc when no digest context can be made
  ~CramMd5();
  CramMd5(const CramMd5&) = delete;
  CramMd5& operator=(const CramMd5&) = delete;

  void update(const void* data, size_t len);
  // Finishes into 16 bytes; the object starts a new digest afterwards.
  void final(unsigned char digest[16]);

 private:
  evp_md_ctx_st* ctx_;
};

void cram_md5(const void* data, size_t len, unsigned char digest[16]);
// 32 lowercase hexadecimal digits and a terminator.
void cram_md5_hex(const unsigned char digest[16], char out[33]);
