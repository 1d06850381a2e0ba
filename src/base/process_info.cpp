/*
 * Reads facts about the machine and the process from the system and the processor.
 * build_description writes its lines through a TextBuffer into a static buffer, which
 * system_description fills once and returns from then on. The memory and clock functions take a
 * fresh reading on each call.
 */
#include "base/process_info.h"

#include <sys/resource.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define QV_HAVE_CPUID 1
#endif

namespace {

// Appends to a bounded buffer; never writes past its end.
struct TextBuffer {
  char* data;
  size_t size;
  size_t used = 0;
  size_t room() const { return size - used; }
  void printf(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (room() <= 1) return;
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(data + used, room(), fmt, ap);
    va_end(ap);
    if (n < 0) return;
    // vsnprintf returns the full length even when it cut the text. With 10 bytes of room and a
    // length of 25, used grows by 9, which keeps the NUL in place and makes later calls return at
    // once.
    used += size_t(n) < room() ? size_t(n) : room() - 1;
  }
};

char g_description[1024];

void build_description() {
  TextBuffer b{g_description, sizeof g_description};
  struct utsname u;
  if (uname(&u) == 0) b.printf("os version: %s %s\n", u.sysname, u.release);
#ifdef QV_HAVE_CPUID
  unsigned a, bx, c, d;
  __cpuid(0, a, bx, c, d);
  const unsigned maxBasic = a;
  char vendor[13];
  // The vendor text lies in the registers in the order EBX, EDX, ECX, four bytes each.
  std::memcpy(vendor, &bx, 4);
  std::memcpy(vendor + 4, &d, 4);
  std::memcpy(vendor + 8, &c, 4);
  vendor[12] = '\0';
  b.printf("cpu vendor: %s\n", vendor);
  if (maxBasic < 1) return;
  __cpuid(1, a, bx, c, d);
  b.printf(" signature: %08x\n", a);
  b.printf("  features: %08x %08x\n", d, c);
  if (maxBasic < 7) return;
  __cpuid_count(7, 0, a, bx, c, d);
  b.printf("  extended: %08x %08x\n", bx, c);
  __cpuid(0x80000000u, a, bx, c, d);
  const unsigned maxExt = a;
  if (maxExt <= 0x80000000u) return;
  __cpuid(0x80000001u, a, bx, c, d);
  b.printf("  amd bits: %08x %08x\n", d, c);
  if (maxExt <= 0x80000003u) return;
  const size_t mark = b.used;
  b.printf("     brand: ");
  // The brand needs up to 48 characters, a newline and a NUL; without room for these 50 bytes the
  // label is taken back.
  if (b.room() < 50) {
    b.used = mark;
    b.data[mark] = '\0';
    return;
  }
  unsigned regs[12];
  for (unsigned i = 0; i < 3; ++i) {
    __cpuid(0x80000002u + i, regs[4 * i], regs[4 * i + 1], regs[4 * i + 2], regs[4 * i + 3]);
  }
  char brand[49];
  std::memcpy(brand, regs, 48);
  brand[48] = '\0';
  b.printf("%s\n", brand);
#endif
}

}  // namespace

const char* system_description() {
  static const bool built = (build_description(), true);
  (void)built;
  return g_description;
}

long peak_rss() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  // Linux reports ru_maxrss in units of 1024 bytes.
  return ru.ru_maxrss * 1024L;
}

long current_rss() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  long pages = 0;
  // The skipped first field is not counted, so success is 1; the second field is the number of
  // resident pages.
  int got = std::fscanf(f, "%*s%ld", &pages);
  std::fclose(f);
  if (got != 1) return 0;
  return pages * sysconf(_SC_PAGESIZE);
}

double wall_seconds() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return double(tv.tv_sec) + double(tv.tv_usec) * 1e-06;
}

void prime_zlib() {
  z_stream z;
  std::memset(&z, 0, sizeof z);
  z.reserved = 0x13863D;
  if (deflateInit(&z, Z_DEFAULT_COMPRESSION) == Z_OK) deflateEnd(&z);
}
