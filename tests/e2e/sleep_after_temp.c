// Preloaded by tests/e2e/python_listing_race.sh: after the driver makes a
// temporary whose name ends as QV_SLOW_TEMP says (".qvtmp-...-o3.txt"), it
// sleeps 300 ms before going on, while another thread of the script lists
// the folder: that thread's second and later opendir of QV_SLOW_DIR wait
// until the temporary is made, so the folder is read while the claim that
// made it is under way, however the threads are scheduled. Made by open,
// openat or mkostemps, whichever the driver calls.
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static volatile int made, listings;

static void after(const char* path, int fd) {
  const char* end = getenv("QV_SLOW_TEMP");
  if (fd < 0 || !end || !path) return;
  const char* base = strrchr(path, '/');
  base = base ? base + 1 : path;
  const size_t n = strlen(base), e = strlen(end);
  if (strncmp(base, ".qvtmp-", 7) == 0 && n >= e && strcmp(base + n - e, end) == 0) {
    __atomic_store_n(&made, 1, __ATOMIC_SEQ_CST);
    usleep(300000);
  }
}

DIR* opendir(const char* name) {
  static DIR* (*real)(const char*);
  if (!real) real = (DIR * (*)(const char*)) dlsym(RTLD_NEXT, "opendir");
  const char* dir = getenv("QV_SLOW_DIR");
  if (dir && strcmp(name, dir) == 0 && __atomic_fetch_add(&listings, 1, __ATOMIC_SEQ_CST) > 0)
    for (int i = 0; i < 10000 && !__atomic_load_n(&made, __ATOMIC_SEQ_CST); i++) usleep(1000);
  return real(name);
}

#define OPENER(name, ...)                                                   \
  int name(__VA_ARGS__, int flags, ...) {                                   \
    mode_t mode = 0;                                                        \
    if (flags & (O_CREAT | O_TMPFILE)) {                                    \
      va_list ap;                                                           \
      va_start(ap, flags);                                                  \
      mode = va_arg(ap, mode_t);                                            \
      va_end(ap);                                                           \
    }

OPENER(open, const char* path)
  static int (*real)(const char*, int, ...);
  if (!real) real = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
  const int fd = real(path, flags, mode);
  if (flags & O_CREAT) after(path, fd);
  return fd;
}
OPENER(open64, const char* path)
  static int (*real)(const char*, int, ...);
  if (!real) real = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open64");
  const int fd = real(path, flags, mode);
  if (flags & O_CREAT) after(path, fd);
  return fd;
}
OPENER(openat, int dir, const char* path)
  static int (*real)(int, const char*, int, ...);
  if (!real) real = (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, "openat");
  const int fd = real(dir, path, flags, mode);
  if (flags & O_CREAT) after(path, fd);
  return fd;
}
OPENER(openat64, int dir, const char* path)
  static int (*real)(int, const char*, int, ...);
  if (!real) real = (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, "openat64");
  const int fd = real(dir, path, flags, mode);
  if (flags & O_CREAT) after(path, fd);
  return fd;
}

int mkostemps(char* name, int suffix, int flags) {
  static int (*real)(char*, int, int);
  if (!real) real = (int (*)(char*, int, int))dlsym(RTLD_NEXT, "mkostemps");
  const int fd = real(name, suffix, flags);
  after(name, fd);
  return fd;
}
