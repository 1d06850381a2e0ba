/* Preloaded into a driver run by the end-to-end scripts so that a run is
   caught at a chosen point of writing its outputs whatever the machine's load
   (a run given a whole time slice can otherwise pass the point between two
   looks). The point is chosen by QV_STOP:
     temp (or unset)  SIGSTOP once the first output temporary is made
     rename           SIGSTOP just before the first rename that moves a final
                      name aside or puts a temporary at one (nothing is
                      moved or in place yet)
     renamed          SIGSTOP just after that first rename
     set              SIGSTOP just after the rename that puts the last of the
                      names in QV_STOP_SET (base names, ':'-separated) in place
     delay            QV_STOP_DELAY_MS milliseconds before every such rename
                      but the first
     nolock           no stop; every flock fails with ENOLCK (a file system
                      without lock support)
     copyfail         no stop; after a file is given room with fallocate,
                      the writes into it put half of their bytes there and
                      then fail with EIO (a copy failing part way)
     copy             SIGSTOP at the first write into a file given room with
                      fallocate (a copy into an existing file under way);
                      with QV_STOP_WRITES=N, at the write after the first N
                      into it (N writes made, the next not yet)
     copyend          SIGSTOP when the length of a file given room with
                      fallocate is set with ftruncate (every write of the
                      copy into it made)
     chunk            SIGSTOP once the VCF sorter's first chunk file is made
                      (a temporary without suffix whose name has "_tmp_",
                      still empty: the names derived from it are not yet
                      made)
     group            SIGSTOP once the VCF sorter's first group file is made
                      (a temporary whose name has "_tmp_" and one number
                      after it, still empty: its index is not yet made)
     reopen           no stop: at the first open by name that would make
                      the file were it gone (O_CREAT without O_EXCL, fopen
                      "w" or "a") of an existing part file whose base name
                      holds QV_STOP_PART (a reopen), or, for a writer that
                      writes through the descriptor it made the part with or
                      reopens it without O_CREAT, at the first fdopen of its
                      descriptor or write(2) into it,
                      SIGINT is sent to the process; the call goes on only
                      once the part is unlinked (the stop's removal), and
                      the stop's re-raise of the signal waits until the call
                      has returned. With QV_STOP_LOG set, a line "reopen" or
                      "write", a tab and the part's name says which.
     name             SIGSTOP just after the call that looks at a name
                      whose last component is QV_STOP_NAME (an open, a stat,
                      an access or a readlink of it) returns, the
                      QV_STOP_NTH-th such call (1 when unset): whatever is
                      put at the name then comes after that look. With
                      QV_STOP_LOG set, a line "look", a tab and the name
                      for each such call, and a line "writing", a tab and
                      the name before each open for writing of a name
                      that is QV_STOP_NAME as the tests name it (by its own
                      name, or through a descriptor of it as
                      /proc/self/fd/N): a look logged before the first
                      "writing" line is one made before the file is
                      opened to be written.
   The script then finds the process stopped (state T in /proc/PID/stat),
   changes what it wants, and sends SIGCONT. With QV_STOP_GATE set to a
   file name, the thread that stopped goes on after SIGCONT only once that
   file exists (looking every 10 ms), while the rest of the process runs: the
   script may signal the run, see what it says and signal it again with the
   point still held, then make the file. A rename puts a file in place
   when its source's base name carries the temporaries' prefix and its
   destination's does not. With QV_STOP_LOG set, each such rename appends a
   line to that file: its destination, a tab, and 0 or the errno it failed
   with. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static const char kPrefix[] = ".qvtmp-";

static const char* base_of(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

static int is_temp(const char* path) { return strncmp(base_of(path), kPrefix, sizeof kPrefix - 1) == 0; }

/* The sorter's chunk files: OUTPUT_tmp_GROUP_CHUNK_XXXXXX, made without a
   suffix. */
static int is_chunk(const char* path) { return is_temp(path) && strstr(base_of(path), "_tmp_") != NULL; }

/* The sorter's group files: OUTPUT_tmp_GROUP_XXXXXX, with ".gz" for a
   compressed output: one '_' after the last "_tmp_", where a chunk has two. */
static int is_group(const char* path) {
  if (!is_temp(path)) return 0;
  const char* at = NULL;
  for (const char* p = strstr(path, "_tmp_"); p; p = strstr(p + 1, "_tmp_")) at = p;
  if (!at) return 0;
  int seps = 0;
  for (const char* p = at + 5; *p; ++p) seps += *p == '_';
  return seps == 1;
}

static int mode_is(const char* want) {
  const char* m = getenv("QV_STOP");
  if (!m || !*m) m = "temp";
  return strcmp(m, want) == 0;
}

static int once;
static void stop_once(void) {
  if (__atomic_exchange_n(&once, 1, __ATOMIC_SEQ_CST)) return;
  /* Sent to this thread, which takes it before it returns: sent to the
     process, any thread may take it, and this one could go on past the point
     (write the next file) before the whole process stops. */
  raise(SIGSTOP);
  const char* gate = getenv("QV_STOP_GATE");
  if (!gate || !*gate) return;
  const int err = errno;
  const struct timespec ten_ms = {0, 10000000L};
  while (access(gate, F_OK) != 0) nanosleep(&ten_ms, NULL);
  errno = err;
}

/* Output temporaries are made by mkstemps-style calls with the output's name
   as suffix; the set-up probe has no suffix and does not stop. The sorter's
   chunk files have none either (chunk); its group files have one for a
   compressed output only (group). */
#define TEMP_HOOK(name, params, call_args, suffixlen)                         \
  int name params {                                                           \
    static int(*real) params;                                                 \
    if (!real) real = (int(*) params)dlsym(RTLD_NEXT, #name);                 \
    const int fd = real call_args;                                            \
    if (fd >= 0 && (suffixlen) > 0 && is_temp(tmpl) && mode_is("temp"))      \
      stop_once();                                                            \
    else if (fd >= 0 && (suffixlen) == 0 && is_chunk(tmpl) && mode_is("chunk")) \
      stop_once();                                                            \
    else if (fd >= 0 && is_group(tmpl) && mode_is("group"))                   \
      stop_once();                                                            \
    return fd;                                                                \
  }
TEMP_HOOK(mkstemps, (char* tmpl, int suffixlen), (tmpl, suffixlen), suffixlen)
TEMP_HOOK(mkstemps64, (char* tmpl, int suffixlen), (tmpl, suffixlen), suffixlen)
TEMP_HOOK(mkostemps, (char* tmpl, int suffixlen, int flags), (tmpl, suffixlen, flags), suffixlen)
TEMP_HOOK(mkostemps64, (char* tmpl, int suffixlen, int flags), (tmpl, suffixlen, flags), suffixlen)

/* The base names of QV_STOP_SET put in place so far, one bit each. */
static unsigned long set_done;

static int set_complete_with(const char* dest) {
  const char* list = getenv("QV_STOP_SET");
  if (!list || !*list) return 0;
  const char* name = base_of(dest);
  const size_t n = strlen(name);
  unsigned long all = 0;
  int i = 0;
  for (const char* p = list; *p && i < 64; ++i) {
    const char* end = strchr(p, ':');
    const size_t len = end ? (size_t)(end - p) : strlen(p);
    all |= 1UL << i;
    if (len == n && strncmp(p, name, n) == 0) __atomic_or_fetch(&set_done, 1UL << i, __ATOMIC_SEQ_CST);
    p += len + (end ? 1 : 0);
  }
  return (__atomic_load_n(&set_done, __ATOMIC_SEQ_CST) & all) == all;
}

static int renames_seen;

/* `path` as the tests name it: the driver names the files of a folder it
   holds through its descriptor ("/proc/self/fd/N/x"), which is that folder's
   present name ("/work/c4/x") for a log the test reads. */
static const char* as_named(const char* path, char* buf, size_t size) {
  static const char prefix[] = "/proc/self/fd/";
  if (strncmp(path, prefix, sizeof prefix - 1) != 0) return path;
  const char* rest = path + sizeof prefix - 1;
  while (*rest >= '0' && *rest <= '9') ++rest;
  char link[64];
  const size_t n = (size_t)(rest - path);
  if (n >= sizeof link) return path;
  memcpy(link, path, n);
  link[n] = 0;
  const ssize_t got = readlink(link, buf, size - 1);
  if (got <= 0 || (size_t)got + strlen(rest) + 1 > size) return path;
  buf[got] = 0;
  strcat(buf, rest);
  return buf;
}

static void before_rename(const char* from, const char* to) {
  if (is_temp(from) == is_temp(to)) return;
  if (mode_is("rename")) stop_once();
  if (!is_temp(from)) return;
  const int first = __atomic_fetch_add(&renames_seen, 1, __ATOMIC_SEQ_CST) == 0;
  if (mode_is("delay") && !first) {
    const char* ms = getenv("QV_STOP_DELAY_MS");
    const long d = ms ? atol(ms) : 200;
    struct timespec ts = {d / 1000, (d % 1000) * 1000000L};
    nanosleep(&ts, NULL);
  }
}

static void log_rename(int rc, const char* to) {
  const char* log = getenv("QV_STOP_LOG");
  if (!log || !*log) return;
  const int err = errno;
  char line[4200], named[4100];
  const int n = snprintf(line, sizeof line, "%s\t%d\n", as_named(to, named, sizeof named), rc == 0 ? 0 : err);
  const int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) {
    if (n > 0) (void)!write(fd, line, (size_t)n);
    close(fd);
  }
  errno = err;
}

static void after_rename(int rc, const char* from, const char* to) {
  if (!is_temp(from) || is_temp(to)) return;
  log_rename(rc, to);
  if (rc != 0) return;
  if (mode_is("renamed")) stop_once();
  if (mode_is("set") && set_complete_with(to)) stop_once();
}

int rename(const char* from, const char* to) {
  static int (*real)(const char*, const char*);
  if (!real) real = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
  before_rename(from, to);
  const int rc = real(from, to);
  after_rename(rc, from, to);
  return rc;
}

int renameat(int fromdir, const char* from, int todir, const char* to) {
  static int (*real)(int, const char*, int, const char*);
  if (!real) real = (int (*)(int, const char*, int, const char*))dlsym(RTLD_NEXT, "renameat");
  before_rename(from, to);
  const int rc = real(fromdir, from, todir, to);
  after_rename(rc, from, to);
  return rc;
}

int renameat2(int fromdir, const char* from, int todir, const char* to, unsigned int flags) {
  static int (*real)(int, const char*, int, const char*, unsigned int);
  if (!real) real = (int (*)(int, const char*, int, const char*, unsigned int))dlsym(RTLD_NEXT, "renameat2");
  before_rename(from, to);
  const int rc = real(fromdir, from, todir, to, flags);
  after_rename(rc, from, to);
  return rc;
}

int flock(int fd, int op) {
  static int (*real)(int, int);
  if (!real) real = (int (*)(int, int))dlsym(RTLD_NEXT, "flock");
  if (mode_is("nolock")) {
    errno = ENOLCK;
    return -1;
  }
  return real(fd, op);
}

/* The descriptor last given room with fallocate (copyfail, copy, copyend)
   until it is closed, -1 for none, and the writes made into it so far. */
static int reserved_fd = -1;
static long reserved_writes;

#define FALLOCATE_HOOK(name)                                                  \
  int name(int fd, int mode, off_t offset, off_t len) {                      \
    static int (*real)(int, int, off_t, off_t);                               \
    if (!real) real = (int (*)(int, int, off_t, off_t))dlsym(RTLD_NEXT, #name); \
    if (mode_is("copyfail") || mode_is("copy") || mode_is("copyend")) {       \
      __atomic_store_n(&reserved_writes, 0, __ATOMIC_SEQ_CST);                \
      __atomic_store_n(&reserved_fd, fd, __ATOMIC_SEQ_CST);                   \
    }                                                                         \
    return real(fd, mode, offset, len);                                       \
  }
FALLOCATE_HOOK(fallocate)
FALLOCATE_HOOK(fallocate64)

#define FTRUNCATE_HOOK(name)                                                  \
  int name(int fd, off_t len) {                                               \
    static int (*real)(int, off_t);                                           \
    if (!real) real = (int (*)(int, off_t))dlsym(RTLD_NEXT, #name);           \
    if (fd >= 0 && fd == __atomic_load_n(&reserved_fd, __ATOMIC_SEQ_CST) && mode_is("copyend")) \
      stop_once();                                                            \
    return real(fd, len);                                                     \
  }
FTRUNCATE_HOOK(ftruncate)
FTRUNCATE_HOOK(ftruncate64)

/* reopen: 0 until the point is reached, 1 while its call waits or runs,
   2 once the call has returned. */
static int reopen_state;

static int is_named_part(const char* path) {
  const char* want = getenv("QV_STOP_PART");
  return want && *want && is_temp(path) && strstr(base_of(path), want) != NULL;
}

static void log_point(const char* what, const char* path) {
  const char* log = getenv("QV_STOP_LOG");
  if (!log || !*log) return;
  const int err = errno;
  char line[4200], named[4100];
  const int n = snprintf(line, sizeof line, "%s\t%s\n", what, as_named(path, named, sizeof named));
  const int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) {
    if (n > 0) (void)!write(fd, line, (size_t)n);
    close(fd);
  }
  errno = err;
}

/* The reopen point, once: signals the process and waits until the part is
   gone (by its name, or by descriptor `fd` when not -1). True when this call
   is the point; reopen_done() then follows the real call. */
static int reopen_point(const char* what, const char* path, int fd) {
  if (!mode_is("reopen") || !is_named_part(path)) return 0;
  int expect = 0;
  if (!__atomic_compare_exchange_n(&reopen_state, &expect, 1, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) return 0;
  const int err = errno;
  log_point(what, path);
  kill(getpid(), SIGINT);
  const struct timespec ms = {0, 1000000L};
  for (;;) {
    struct stat st;
    if (fd >= 0 ? fstat(fd, &st) == 0 && st.st_nlink == 0 : lstat(path, &st) != 0) break;
    nanosleep(&ms, NULL);
  }
  errno = err;
  return 1;
}

static void reopen_done(void) { __atomic_store_n(&reopen_state, 2, __ATOMIC_SEQ_CST); }

/* The looks at names for "name": after the QV_STOP_NTH-th one of a name
   whose last component is QV_STOP_NAME. */
static int name_looks;
static void name_point(const char* path) {
  if (!path || !mode_is("name")) return;
  const char* want = getenv("QV_STOP_NAME");
  if (!want || strcmp(base_of(path), want) != 0) return;
  const char* nth = getenv("QV_STOP_NTH");
  const int n = __atomic_add_fetch(&name_looks, 1, __ATOMIC_SEQ_CST);
  log_point("look", path);
  if (n == (nth && *nth ? atoi(nth) : 1)) {
    const int err = errno;
    stop_once();
    errno = err;
  }
}

/* An open for writing of the name "name" stops at, however it is spelled:
   logged (never counted as a look, never a stop) before the open, which may
   wait for a FIFO's reader. */
static void writing_point(const char* path, int flags) {
  if (!path || !mode_is("name") || (flags & O_ACCMODE) == O_RDONLY || (flags & O_PATH)) return;
  const char* want = getenv("QV_STOP_NAME");
  const char* log = getenv("QV_STOP_LOG");
  if (!want || !log || !*log) return;
  char named[4100];
  if (strcmp(base_of(as_named(path, named, sizeof named)), want) == 0) log_point("writing", path);
}

#define LOOK_HOOK(name, params, call_args, path)                              \
  int name params {                                                           \
    static int(*real) params;                                                 \
    if (!real) real = (int(*) params)dlsym(RTLD_NEXT, #name);                 \
    const int rc = real call_args;                                            \
    name_point(path);                                                         \
    return rc;                                                                \
  }
LOOK_HOOK(stat, (const char* p, struct stat* st), (p, st), p)
LOOK_HOOK(stat64, (const char* p, struct stat64* st), (p, st), p)
LOOK_HOOK(lstat, (const char* p, struct stat* st), (p, st), p)
LOOK_HOOK(lstat64, (const char* p, struct stat64* st), (p, st), p)
LOOK_HOOK(fstatat, (int d, const char* p, struct stat* st, int f), (d, p, st, f), p)
LOOK_HOOK(fstatat64, (int d, const char* p, struct stat64* st, int f), (d, p, st, f), p)
LOOK_HOOK(statx, (int d, const char* p, int f, unsigned int m, struct statx* st), (d, p, f, m, st), p)
LOOK_HOOK(access, (const char* p, int m), (p, m), p)
LOOK_HOOK(faccessat, (int d, const char* p, int m, int f), (d, p, m, f), p)

#define READLINK_HOOK(name, params, call_args, path)                          \
  ssize_t name params {                                                       \
    static ssize_t(*real) params;                                             \
    if (!real) real = (ssize_t(*) params)dlsym(RTLD_NEXT, #name);             \
    const ssize_t got = real call_args;                                       \
    name_point(path);                                                         \
    return got;                                                               \
  }
READLINK_HOOK(readlink, (const char* p, char* b, size_t len), (p, b, len), p)
READLINK_HOOK(readlinkat, (int d, const char* p, char* b, size_t len), (d, p, b, len), p)

/* An open by name that would make the file if it were gone (O_CREAT without
   O_EXCL), of a part that exists. One that cannot make it is no point: it
   may run under the run's creation hold, which the stop waits for. */
static int reopens(const char* path, int flags) {
  struct stat st;
  return (flags & O_CREAT) && !(flags & O_EXCL) && lstat(path, &st) == 0;
}

#define OPEN_HOOK(name)                                                       \
  int name(const char* path, int flags, ...) {                                \
    static int (*real)(const char*, int, ...);                                \
    if (!real) real = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, #name); \
    mode_t mode = 0;                                                          \
    if (flags & (O_CREAT | O_TMPFILE)) {                                      \
      va_list ap;                                                             \
      va_start(ap, flags);                                                    \
      mode = va_arg(ap, mode_t);                                              \
      va_end(ap);                                                             \
    }                                                                         \
    const int point = mode_is("reopen") && reopens(path, flags) && reopen_point("reopen", path, -1); \
    writing_point(path, flags);                                               \
    const int fd = real(path, flags, mode);                                   \
    if (point) reopen_done();                                                 \
    name_point(path);                                                         \
    return fd;                                                                \
  }
OPEN_HOOK(open)
OPEN_HOOK(open64)

#define OPENAT_HOOK(name)                                                     \
  int name(int dir, const char* path, int flags, ...) {                       \
    static int (*real)(int, const char*, int, ...);                           \
    if (!real) real = (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, #name); \
    mode_t mode = 0;                                                          \
    if (flags & (O_CREAT | O_TMPFILE)) {                                      \
      va_list ap;                                                             \
      va_start(ap, flags);                                                    \
      mode = va_arg(ap, mode_t);                                              \
      va_end(ap);                                                             \
    }                                                                         \
    const int point = mode_is("reopen") && (dir == AT_FDCWD || path[0] == '/') && reopens(path, flags) && \
                      reopen_point("reopen", path, -1);                       \
    writing_point(path, flags);                                               \
    const int fd = real(dir, path, flags, mode);                              \
    if (point) reopen_done();                                                 \
    name_point(path);                                                         \
    return fd;                                                                \
  }
OPENAT_HOOK(openat)
OPENAT_HOOK(openat64)

#define FOPEN_HOOK(name)                                                      \
  FILE* name(const char* path, const char* mode) {                            \
    static FILE* (*real)(const char*, const char*);                           \
    if (!real) real = (FILE * (*)(const char*, const char*)) dlsym(RTLD_NEXT, #name); \
    struct stat st;                                                           \
    const int point =                                                         \
        mode_is("reopen") && (mode[0] == 'w' || mode[0] == 'a') && !strchr(mode, 'x') && lstat(path, &st) == 0 && \
        reopen_point("reopen", path, -1);                                     \
    FILE* f = real(path, mode);                                               \
    if (point) reopen_done();                                                 \
    return f;                                                                 \
  }
FOPEN_HOOK(fopen)
FOPEN_HOOK(fopen64)

/* A write into a part file through the descriptor it was made with. */
static int write_point(int fd) {
  if (!mode_is("reopen") || __atomic_load_n(&reopen_state, __ATOMIC_SEQ_CST) != 0) return 0;
  char link[64], path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const int err = errno;
  const ssize_t n = readlink(link, path, sizeof path - 1);
  errno = err;
  if (n <= 0) return 0;
  path[n] = 0;
  return reopen_point("write", path, fd);
}

/* A stream on a part file's descriptor (a writer's stdio writes go to the
   descriptor from within the C library, past write() above): its making is
   the point, as a reopen would be. */
FILE* fdopen(int fd, const char* mode) {
  static FILE* (*real)(int, const char*);
  if (!real) real = (FILE * (*)(int, const char*)) dlsym(RTLD_NEXT, "fdopen");
  const int point = fd > 2 && write_point(fd);
  FILE* f = real(fd, mode);
  if (point) reopen_done();
  return f;
}

/* The stop's end of the process waits for the call at the reopen point. */
int raise(int sig) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "raise");
  if (mode_is("reopen")) {
    const struct timespec ms = {0, 1000000L};
    while (__atomic_load_n(&reopen_state, __ATOMIC_SEQ_CST) == 1) nanosleep(&ms, NULL);
  }
  return real(sig);
}

static long writes_before_stop(void) {
  const char* n = getenv("QV_STOP_WRITES");
  return n ? atol(n) : 0;
}

ssize_t write(int fd, const void* buf, size_t n) {
  static ssize_t (*real)(int, const void*, size_t);
  if (!real) real = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
  if (fd > 2 && write_point(fd)) {
    const ssize_t w = real(fd, buf, n);
    reopen_done();
    return w;
  }
  const int reserved = fd >= 0 && fd == __atomic_load_n(&reserved_fd, __ATOMIC_SEQ_CST);
  if (reserved && mode_is("copy")) {
    if (__atomic_fetch_add(&reserved_writes, 1, __ATOMIC_SEQ_CST) == writes_before_stop()) stop_once();
  } else if (reserved && mode_is("copyfail")) {
    static int wrote;
    if (wrote || n < 2) {
      errno = EIO;
      return -1;
    }
    wrote = 1;
    return real(fd, buf, n / 2);
  }
  return real(fd, buf, n);
}

int close(int fd) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "close");
  int expect = fd;
  __atomic_compare_exchange_n(&reserved_fd, &expect, -1, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return real(fd);
}
