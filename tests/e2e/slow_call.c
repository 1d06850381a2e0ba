// Preloaded by rows that need another thread to act while a call is under
// way: rename, renameat, renameat2 and rmdir of a name whose last part is
// $QV_SLOW_NAME sleep $QV_SLOW_MS milliseconds (300 by default) before the
// real call.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static void slow(const char* path) {
  const char* want = getenv("QV_SLOW_NAME");
  if (!want || !path) return;
  const char* base = strrchr(path, '/');
  base = base ? base + 1 : path;
  if (strcmp(base, want) != 0) return;
  const char* ms = getenv("QV_SLOW_MS");
  const long n = ms ? atol(ms) : 300;
  struct timespec t = {n / 1000, (n % 1000) * 1000000L};
  nanosleep(&t, NULL);
}

int rename(const char* from, const char* to) {
  static int (*real)(const char*, const char*);
  if (!real) real = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
  slow(from);
  return real(from, to);
}

int renameat(int a, const char* from, int b, const char* to) {
  static int (*real)(int, const char*, int, const char*);
  if (!real) real = (int (*)(int, const char*, int, const char*))dlsym(RTLD_NEXT, "renameat");
  slow(from);
  return real(a, from, b, to);
}

int renameat2(int a, const char* from, int b, const char* to, unsigned flags) {
  static int (*real)(int, const char*, int, const char*, unsigned);
  if (!real) real = (int (*)(int, const char*, int, const char*, unsigned))dlsym(RTLD_NEXT, "renameat2");
  slow(from);
  return real(a, from, b, to, flags);
}

int rmdir(const char* path) {
  static int (*real)(const char*);
  if (!real) real = (int (*)(const char*))dlsym(RTLD_NEXT, "rmdir");
  slow(path);
  return real(path);
}
