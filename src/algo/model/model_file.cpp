#include "algo/model/model_file.h"

#include <sys/stat.h>
#include <unistd.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <stdexcept>

#include <opencv2/core.hpp>
#include <opencv2/ml.hpp>

#include "algo/model/model_keys.h"
#include "algo/model/variant_features.h"
#include "output/cleanup_registry.h"
#include "base/error_format.h"
#include "output/output_file.h"
#include "base/le_bytes.h"
#include "base/strfmt.h"
#include "readdata/net/http_message.h"

namespace {

// A document larger than this is no model this program wrote; inflation
// stops there instead of following a hostile stream.
constexpr size_t kMaxDocument = size_t(1) << 30;

[[noreturn]] void fatal(const char* message) {
  std::fputs(message, stderr);
  std::fflush(stderr);
  cleanup::remove_all();
  std::exit(1);
}

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

struct Key {
  EVP_PKEY* key = nullptr;
  ~Key() { EVP_PKEY_free(key); }
};

}  // namespace

void sealModelText(std::string& text) {
  const size_t n = text.size();
  uLongf compressedLength = uLongf(double(n) * 1.1 + 12);
  std::vector<unsigned char> compressed(compressedLength);
  const int zrc = compress(compressed.data(), &compressedLength, reinterpret_cast<const Bytef*>(text.data()), n);
  if (zrc == Z_BUF_ERROR) fatal("output buffer was not large enough!\n");
  if (zrc == Z_MEM_ERROR) fatal("out of memory\n");
  if (zrc != Z_OK) fatal("out of memory\n");

  const unsigned char* der = model_keys::kCertificate;
  X509* cert = d2i_X509(nullptr, &der, long(model_keys::kCertificateSize));
  if (!cert) fatal("X509 decode failed\n");
  Key pub;
  pub.key = X509_get_pubkey(cert);
  X509_free(cert);
  if (!pub.key) fatal("Failed to get public key");

  const EVP_CIPHER* cipher = EVP_aes_128_cbc();
  const int k = EVP_PKEY_get_size(pub.key);
  std::vector<unsigned char> out(size_t(double(k + int(compressedLength) + 16 + 4) * 1.1 + 16));
  CipherCtx ctx;
  unsigned char* ek = out.data() + 4;
  int ekLength = 0;
  unsigned char iv[16];
  if (!ctx.ctx || EVP_SealInit(ctx.ctx, cipher, &ek, &ekLength, iv, &pub.key, 1) != 1)
    fatal("EVP SealInit failed\n");
  le::wr32(out.data(), uint32_t(ekLength));
  memcpy(out.data() + 4 + ekLength, iv, 16);
  size_t at = size_t(4 + ekLength + 16);
  int m = 0;
  if (EVP_SealUpdate(ctx.ctx, out.data() + at, &m, compressed.data(), int(compressedLength)) != 1)
    fatal("EVP SealUpdate failed\n");
  at += size_t(m);
  if (EVP_SealFinal(ctx.ctx, out.data() + at, &m) != 1) fatal("EVP final seal failed\n");
  at += size_t(m);
  text.assign(reinterpret_cast<const char*>(out.data()), at);
}

void openModelText(std::string& payload) {
  const unsigned char* der = model_keys::kPrivateKey;
  Key priv;
  priv.key = d2i_AutoPrivateKey(nullptr, &der, long(model_keys::kPrivateKeySize));
  if (!priv.key) fatal("key cannot be found \n");
  const auto* p = reinterpret_cast<const unsigned char*>(payload.data());
  const size_t size = payload.size();
  // Every field is checked against the payload's length before it is read.
  if (size < 4 + 16) fatal("EVP SealInit failed in decryption\n");
  const int32_t k = int32_t(le::rd32(p));
  if (k <= 0 || size_t(k) > size - 4 - 16) fatal("EVP SealInit failed in decryption\n");
  const unsigned char* ek = p + 4;
  const unsigned char* iv = p + 4 + k;
  const unsigned char* cipherText = iv + 16;
  const size_t cipherLength = size - 4 - size_t(k) - 16;
  CipherCtx ctx;
  if (!ctx.ctx || EVP_OpenInit(ctx.ctx, EVP_aes_128_cbc(), ek, k, iv, priv.key) != 1)
    fatal("EVP SealInit failed in decryption\n");
  std::vector<unsigned char> plain(size + 32);
  int m = 0;
  if (EVP_OpenUpdate(ctx.ctx, plain.data(), &m, cipherText, int(cipherLength)) != 1)
    fatal("EVP SealUpdate failed in decryption\n");
  size_t length = size_t(m);
  if (EVP_OpenFinal(ctx.ctx, plain.data() + length, &m) != 1) fatal("EVP final seal failed in decryption\n");
  length += size_t(m);

  // One pass over the stream into a buffer that grows as the output needs
  // room: a guess that falls short never restarts the inflation. The first
  // guess is generous (documents of forests shrink about sixteenfold): the
  // buffer is never cleared, and pages it does not use are never touched.
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) fatal("out of memory in decompression\n");
  struct Buffer {
    char* data = nullptr;
    ~Buffer() { std::free(data); }
  } out;
  size_t capacity = 0;
  size_t want = std::min<size_t>(64 * std::max<size_t>(length, 1), kMaxDocument);
  zs.next_in = plain.data();
  zs.avail_in = uInt(std::min<size_t>(length, UINT32_MAX));
  size_t inLeft = length - zs.avail_in;
  int zrc = Z_OK;
  while (true) {
    if (zs.avail_out == 0) {
      if (zs.total_out == capacity) {
        // Too small a buffer grows up to the limit; a longer stream is no
        // document.
        if (capacity >= kMaxDocument) break;
        if (capacity) want = std::min<size_t>(2 * capacity, kMaxDocument);
        char* grown = static_cast<char*>(std::realloc(out.data, want));
        if (!grown) {
          inflateEnd(&zs);
          fatal("out of memory in decompression\n");
        }
        out.data = grown;
        capacity = want;
      }
      zs.next_out = reinterpret_cast<Bytef*>(out.data) + zs.total_out;
      zs.avail_out = uInt(std::min<size_t>(capacity - zs.total_out, UINT32_MAX));
    }
    if (zs.avail_in == 0 && inLeft > 0) {
      zs.avail_in = uInt(std::min<size_t>(inLeft, UINT32_MAX));
      inLeft -= zs.avail_in;
    }
    zrc = inflate(&zs, Z_NO_FLUSH);
    if (zrc != Z_OK) break;
  }
  const size_t outLength = zs.total_out;
  const bool allInput = zs.avail_in == 0 && inLeft == 0;
  inflateEnd(&zs);
  if (zrc == Z_MEM_ERROR) fatal("out of memory in decompression\n");
  // Anything but one complete stream that uses every byte (a damaged or
  // incomplete stream, bytes after it, a document beyond the limit) is no
  // document.
  if (zrc != Z_STREAM_END || !allInput) fatal("EVP final seal failed in decryption\n");
  payload.assign(out.data, outLength);
}

std::string modelFileHeaderLine() {
  const time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char buf[96];
  std::snprintf(buf, sizeof buf, "##Created on %d-%d-%d by Quorvane Inc \n", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday);
  return buf;
}

std::string forestText(const cv::ml::RTrees& forest) {
  cv::FileStorage fs(".yml", cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
  fs << "my_model" << "{";
  forest.write(fs);
  fs << "}";
  return fs.releaseAndGetString();
}

std::string buildModelDocument(const std::vector<ModelDocumentEntry>& entries) {
  nlohmann::json doc;
  for (size_t t = 0; t < entries.size() && t < variantTypeNames.size(); ++t) {
    const ModelDocumentEntry& e = entries[t];
    nlohmann::json& entry = doc["Models"][variantTypeNames[t]];
    if (std::isfinite(e.cutoff))
      entry["cutoff"] = double(e.cutoff);
    else
      entry["cutoff"] = nullptr;
    entry["ModelType"] = e.modelType;
    entry[e.modelType] = forestText(*e.forest);
    std::string joined;
    for (const std::string& f : e.features) joined += f + ",";
    if (!joined.empty()) joined.pop_back();
    entry["Features"] = joined;
  }
  return doc.dump();
}

void writeModelFile(const std::string& path, std::string document) {
  sealModelText(document);
  std::string text = modelFileHeaderLine() + base64_encode(document.data(), document.size(), false);
  if (!text.empty() && text.back() != '\n') text += '\n';
  // Staged like every output (or streamed into a FIFO or device): a failed
  // run never leaves a model file that looks usable.
  auto failed = [&](int err) {
    return std::runtime_error("Failed to write model file " + path + ": " + std::strerror(err));
  };
  const int fd = outputs::open(path);
  if (fd < 0) throw failed(errno);
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      outputs::remove(path);
      throw failed(err);
    }
    done += size_t(n);
  }
  if (::close(fd) != 0) {
    const int err = errno;
    outputs::remove(path);
    throw failed(err);
  }
}

std::string readModelFile(const std::string& path) {
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // A file that cannot be opened is no failure of decryption: the file and
    // the system's reason say what is wrong.
    const int e = errno;
    print_with_explanation(stderr,
                           qv::format(ERRFMT("Failed to open file %s: %s\n"), path.c_str(),
                                      e ? std::strerror(e) : "unreadable"),
                           "the model file (-m) cannot be read; give the file TNModelTrain wrote");
    std::fflush(stderr);
    cleanup::remove_all();
    std::exit(1);
  }
  std::string payload;
  std::string line;
  if (in && std::getline(in, line)) {
    if (line.empty() || line[0] != '#') {
      // No header line: the file is the payload itself.
      in.clear();
      in.seekg(0);
      payload.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } else {
      std::string text;
      while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '#') continue;
        text += line;
        text += '\n';
      }
      std::vector<uint8_t> bytes;
      const int n = base64_decode(text, bytes);
      if (n > 0) payload.assign(bytes.begin(), bytes.begin() + n);
    }
  }
  openModelText(payload);
  return payload;
}
