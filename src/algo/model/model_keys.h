// The key pair built into the program for sealing and opening model files.
#pragma once

#include <cstddef>

namespace model_keys {
extern const unsigned char kCertificate[];  // X.509, DER
extern const size_t kCertificateSize;
extern const unsigned char kPrivateKey[];   // PKCS #1 RSA private key, DER
extern const size_t kPrivateKeySize;
}  // namespace model_keys
