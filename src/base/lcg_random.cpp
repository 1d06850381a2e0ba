#include "base/lcg_random.h"

#include <fcntl.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

double LcgRandom::nextGaussian() {
  if (haveGaussian_) {
    haveGaussian_ = false;
    return cachedGaussian_;
  }
  double p, q, s;
  do {
    p = 2 * nextDouble() - 1;
    q = 2 * nextDouble() - 1;
    s = p * p + q * q;
    // s == 0 would give 0 * infinity; it needs two draws of exactly 0.5.
  } while (s >= 1 || s == 0);
  const double m = std::sqrt(-2 * std::log(s) / s);
  cachedGaussian_ = q * m;
  haveGaussian_ = true;
  return p * m;
}

namespace {

// False when the file did not open; *error is the errno of a failed open or
// read, 0 when every byte arrived or the source ended early.
bool readSeedBytes(const char* path, int32_t* seed, int* error) {
  unsigned char bytes[4] = {0, 0, 0, 0};
  *error = 0;
  *seed = 0;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = errno;
    std::perror(path);
    return false;
  }
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t r = ::read(fd, bytes + got, sizeof bytes - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      *error = errno;
      std::perror(path);
      break;
    }
    if (r == 0) break;
    got += size_t(r);
  }
  ::close(fd);
  std::memcpy(seed, bytes, sizeof *seed);
  return true;
}

}  // namespace

bool readSeed(const char* path, int32_t* seed, int* error) {
  readSeedBytes(path, seed, error);
  return *error == 0;
}

int32_t readSeed(const char* path) {
  int32_t seed = 0;
  int error = 0;
  if (!readSeedBytes(path, &seed, &error)) {
    // Without the device the seed must still differ between runs.
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return int32_t(uint32_t(ts.tv_nsec) ^ uint32_t(ts.tv_sec) ^ (uint32_t(getpid()) << 16));
  }
  return seed;
}

int32_t urandomSeed() { return readSeed("/dev/urandom"); }
