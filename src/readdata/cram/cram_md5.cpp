#include "readdata/cram/cram_md5.h"

#include <openssl/evp.h>

#include <new>

namespace {

// Fetched once, before main. The library sets up its providers and their
// locks on the first fetch; left to the first hash, that set-up may meet a
// memory limit already reached (sixteen threads hashing a reference at
// once), and a half-made set-up crashes inside the library instead of
// failing.
const EVP_MD* const g_md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);

const EVP_MD* md5() { return g_md5 ? g_md5 : EVP_md5(); }

}  // namespace

CramMd5::CramMd5() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_, md5(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx_);
    throw std::bad_alloc();
  }
}

CramMd5::~CramMd5() { EVP_MD_CTX_free(ctx_); }

void CramMd5::update(const void* data, size_t len) {
  if (len) EVP_DigestUpdate(ctx_, data, len);
}

void CramMd5::final(unsigned char digest[16]) {
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx_, digest, &n);
  EVP_DigestInit_ex(ctx_, md5(), nullptr);
}

void cram_md5(const void* data, size_t len, unsigned char digest[16]) {
  CramMd5 m;
  m.update(data, len);
  m.final(digest);
}

void cram_md5_hex(const unsigned char digest[16], char out[33]) {
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 15];
  }
  out[32] = 0;
}
