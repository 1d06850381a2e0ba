/* Preloaded into a driver run so that a script's claim is caught at one step
   of keeping an earlier file (or a failed run at one step of putting it
   back), whatever the machine's load. The steps are the libc calls a keep
   makes, by what they do to the run's own names (a base name starting with
   ".qvtmp-" or ".qvkeep-"):
     made    an open with O_CREAT|O_EXCL of such a name (a keep's
             temporary, or a kept file made where it is to stay)
     meta    fchown, fchmod, fsetxattr or futimens of a file so made
     copy    bytes into a file so made: ioctl FICLONE, copy_file_range,
             write or pwrite
     link    linkat to a ".qvkeep-" name
     named   a rename to a ".qvkeep-" name
     placed  a rename of a ".qvtmp-" name to another name, or an exchange
             (RENAME_EXCHANGE) of a run's name with another
     back    a rename of a ".qvkeep-" name to another name (no exchange),
             or bytes copied out of a ".qvkeep-" file (FICLONE,
             copy_file_range): a put-back
   QV_KEEP_STEP names the step ("any": every step), QV_KEEP_NTH which one
   of its calls (1 when unset) among those whose text holds QV_KEEP_MATCH
   (when set) and that come once the file QV_KEEP_ARM exists (when set), and
   QV_KEEP_AT whether the run stops "before" that call or "after" it
   returns (the default): the calling thread raises SIGSTOP, once, and the
   test finds the process stopped (state T in /proc/PID/stat); with
   QV_KEEP_ACTION=fault it faults there instead (a store through a null
   pointer: SIGSEGV, a fault at 0x0), once. Each call of
   a step is logged when QV_KEEP_LOG names a file: the step, a tab, the
   call's text (a name, or FROM>TO), a tab and its result (0 or the errno);
   the stop adds "STOP", a tab and the same text. With QV_KEEP_CHUNK set to
   a byte count, FICLONE of a copy or a put-back fails (EOPNOTSUPP) and each
   copy_file_range of one copies at most that many bytes, so a copy takes
   several calls and can be caught half way. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

static const char kTmp[] = ".qvtmp-";
static const char kKeep[] = ".qvkeep-";

static const char* base_of(const char* path) {
  const char* slash = path ? strrchr(path, '/') : NULL;
  return slash ? slash + 1 : path ? path : "";
}
static int is_tmp(const char* p) { return strncmp(base_of(p), kTmp, sizeof kTmp - 1) == 0; }
static int is_keep(const char* p) { return strncmp(base_of(p), kKeep, sizeof kKeep - 1) == 0; }
static int is_runs(const char* p) { return is_tmp(p) || is_keep(p); }

/* The files made by "made", by descriptor, while open. */
#define MAX_FD 4096
static char made_fd[MAX_FD];
static int is_made(int fd) { return fd >= 0 && fd < MAX_FD && __atomic_load_n(&made_fd[fd], __ATOMIC_SEQ_CST); }
static void set_made(int fd, char on) {
  if (fd >= 0 && fd < MAX_FD) __atomic_store_n(&made_fd[fd], on, __ATOMIC_SEQ_CST);
}

static void log_line(const char* a, const char* b, const char* c) {
  const char* log = getenv("QV_KEEP_LOG");
  if (!log || !*log) return;
  char line[8400];
  const int n = snprintf(line, sizeof line, "%s\t%s\t%s\n", a, b, c);
  static int (*real_open)(const char*, int, ...);
  static ssize_t (*real_write)(int, const void*, size_t);
  if (!real_open) real_open = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
  if (!real_write) real_write = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
  const int fd = real_open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (n > 0) (void)!real_write(fd, line, (size_t)(n < (int)sizeof line ? n : (int)sizeof line - 1));
  close(fd);
}

static int counted;
static int stopped;

/* A call of step `step` with text `text`: true when the run stops at it
   (the caller stops before or after it as QV_KEEP_AT says). */
static int is_point(const char* step, const char* text) {
  const char* want = getenv("QV_KEEP_STEP");
  if (!want || (strcmp(want, step) != 0 && strcmp(want, "any") != 0)) return 0;
  const char* arm = getenv("QV_KEEP_ARM");
  if (arm && *arm && access(arm, F_OK) != 0) return 0;
  const char* match = getenv("QV_KEEP_MATCH");
  if (match && *match && !strstr(text, match)) return 0;
  const char* nth = getenv("QV_KEEP_NTH");
  return __atomic_add_fetch(&counted, 1, __ATOMIC_SEQ_CST) == (nth && *nth ? atoi(nth) : 1);
}
static int stops_before(void) {
  const char* at = getenv("QV_KEEP_AT");
  return at && strcmp(at, "before") == 0;
}
static void stop_here(const char* step, const char* text) {
  if (__atomic_exchange_n(&stopped, 1, __ATOMIC_SEQ_CST)) return;
  const int err = errno;
  char what[64];
  snprintf(what, sizeof what, "STOP %s", stops_before() ? "before" : "after");
  log_line(what, step, text);
  const char* action = getenv("QV_KEEP_ACTION");
  if (action && strcmp(action, "fault") == 0) {
    volatile int* nowhere = NULL;
    *nowhere = 1;
  }
  /* To this thread, which takes it before it goes on. */
  raise(SIGSTOP);
  errno = err;
}

/* Brackets a call: `pre` before it (stops there when asked), `post` after
   it with its result. */
static int pre(const char* step, const char* text) {
  const int point = is_point(step, text);
  if (point && stops_before()) stop_here(step, text);
  return point;
}
static void post(int point, const char* step, const char* text, long rc) {
  const int err = errno;
  char res[32];
  snprintf(res, sizeof res, "%d", rc < 0 ? err : 0);
  log_line(step, text, res);
  if (point && !stops_before()) stop_here(step, text);
  errno = err;
}

static void fd_name(int fd, char* out, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const int err = errno;
  const ssize_t n = readlink(link, out, size - 1);
  errno = err;
  out[n > 0 ? n : 0] = 0;
}

static size_t chunk(void) {
  const char* c = getenv("QV_KEEP_CHUNK");
  return c && *c ? (size_t)atol(c) : 0;
}

#define OPEN_HOOK(name, params, call, path)                                           \
  int name params {                                                                   \
    static int(*real) params;                                                         \
    if (!real) real = (int(*) params)dlsym(RTLD_NEXT, #name);                         \
    mode_t mode = 0;                                                                  \
    if (flags & (O_CREAT | O_TMPFILE)) {                                              \
      va_list ap;                                                                     \
      va_start(ap, flags);                                                            \
      mode = va_arg(ap, mode_t);                                                      \
      va_end(ap);                                                                     \
    }                                                                                 \
    const int step = (flags & O_CREAT) && (flags & O_EXCL) && is_runs(path);          \
    const int point = step && pre("made", base_of(path));                             \
    const int fd = real call;                                                         \
    if (step) {                                                                       \
      if (fd >= 0) set_made(fd, 1);                                                   \
      post(point, "made", base_of(path), fd);                                         \
    }                                                                                 \
    return fd;                                                                        \
  }
OPEN_HOOK(open, (const char* path, int flags, ...), (path, flags, mode), path)
OPEN_HOOK(open64, (const char* path, int flags, ...), (path, flags, mode), path)
OPEN_HOOK(openat, (int dir, const char* path, int flags, ...), (dir, path, flags, mode), path)
OPEN_HOOK(openat64, (int dir, const char* path, int flags, ...), (dir, path, flags, mode), path)

int close(int fd) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "close");
  set_made(fd, 0);
  return real(fd);
}

/* The text of a call on a made file: its base name. */
static void made_text(int fd, char* out, size_t size) {
  char path[4200];
  fd_name(fd, path, sizeof path);
  snprintf(out, size, "%s", base_of(path));
}

#define META_HOOK(name, params, call, fd)                                             \
  int name params {                                                                   \
    static int(*real) params;                                                         \
    if (!real) real = (int(*) params)dlsym(RTLD_NEXT, #name);                         \
    if (!is_made(fd)) return real call;                                               \
    char text[4300];                                                                  \
    made_text(fd, text, sizeof text);                                                 \
    const int point = pre("meta", text);                                              \
    const int rc = real call;                                                         \
    post(point, "meta", text, rc);                                                    \
    return rc;                                                                        \
  }
META_HOOK(fchown, (int fd, uid_t u, gid_t g), (fd, u, g), fd)
META_HOOK(fchmod, (int fd, mode_t m), (fd, m), fd)
META_HOOK(fsetxattr, (int fd, const char* n, const void* v, size_t s, int f), (fd, n, v, s, f), fd)
META_HOOK(futimens, (int fd, const struct timespec t[2]), (fd, t), fd)

int ioctl(int fd, unsigned long req, ...) {
  static int (*real)(int, unsigned long, ...);
  if (!real) real = (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
  va_list ap;
  va_start(ap, req);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (req != FICLONE) return real(fd, req, arg);
  char text[8700], from[4200], to[4200];
  fd_name((int)(long)arg, from, sizeof from);
  fd_name(fd, to, sizeof to);
  snprintf(text, sizeof text, "FICLONE %s>%s", base_of(from), base_of(to));
  const char* step = is_made(fd) ? "copy" : is_keep(from) ? "back" : NULL;
  if (!step) return real(fd, req, arg);
  if (chunk()) {
    log_line(step, text, "refused");
    errno = EOPNOTSUPP;
    return -1;
  }
  const int point = pre(step, text);
  const int rc = real(fd, req, arg);
  post(point, step, text, rc);
  return rc;
}

ssize_t copy_file_range(int in, off64_t* in_off, int out, off64_t* out_off, size_t len, unsigned int flags) {
  static ssize_t (*real)(int, off64_t*, int, off64_t*, size_t, unsigned int);
  if (!real) real = (ssize_t(*)(int, off64_t*, int, off64_t*, size_t, unsigned int))dlsym(RTLD_NEXT, "copy_file_range");
  char text[8700], from[4200], to[4200];
  fd_name(in, from, sizeof from);
  fd_name(out, to, sizeof to);
  snprintf(text, sizeof text, "copy_file_range %s>%s", base_of(from), base_of(to));
  const char* step = is_made(out) ? "copy" : is_keep(from) ? "back" : NULL;
  if (!step) return real(in, in_off, out, out_off, len, flags);
  if (chunk() && len > chunk()) len = chunk();
  const int point = pre(step, text);
  const ssize_t rc = real(in, in_off, out, out_off, len, flags);
  post(point, step, text, rc);
  return rc;
}

ssize_t write(int fd, const void* buf, size_t n) {
  static ssize_t (*real)(int, const void*, size_t);
  if (!real) real = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
  if (!is_made(fd)) return real(fd, buf, n);
  char text[4300];
  made_text(fd, text, sizeof text);
  const int point = pre("copy", text);
  const ssize_t rc = real(fd, buf, n);
  post(point, "copy", text, rc);
  return rc;
}

#define PWRITE_HOOK(name)                                                             \
  ssize_t name(int fd, const void* buf, size_t n, off_t at) {                         \
    static ssize_t (*real)(int, const void*, size_t, off_t);                          \
    if (!real) real = (ssize_t(*)(int, const void*, size_t, off_t))dlsym(RTLD_NEXT, #name); \
    if (!is_made(fd)) return real(fd, buf, n, at);                                    \
    char text[4300];                                                                  \
    made_text(fd, text, sizeof text);                                                 \
    const int point = pre("copy", text);                                              \
    const ssize_t rc = real(fd, buf, n, at);                                          \
    post(point, "copy", text, rc);                                                    \
    return rc;                                                                        \
  }
PWRITE_HOOK(pwrite)
PWRITE_HOOK(pwrite64)

int linkat(int fromdir, const char* from, int todir, const char* to, int flags) {
  static int (*real)(int, const char*, int, const char*, int);
  if (!real) real = (int (*)(int, const char*, int, const char*, int))dlsym(RTLD_NEXT, "linkat");
  if (!is_keep(to)) return real(fromdir, from, todir, to, flags);
  char text[8700];
  snprintf(text, sizeof text, "%s>%s", base_of(from), base_of(to));
  const int point = pre("link", text);
  const int rc = real(fromdir, from, todir, to, flags);
  post(point, "link", text, rc);
  return rc;
}

/* The step a rename is, or NULL. */
static const char* rename_step(const char* from, const char* to, unsigned int flags) {
  if (flags & RENAME_EXCHANGE) return is_runs(from) || is_runs(to) ? "placed" : NULL;
  if (is_keep(to)) return "named";
  if (is_tmp(from)) return "placed";
  if (is_keep(from)) return "back";
  return NULL;
}

static int do_rename(int fromdir, const char* from, int todir, const char* to, unsigned int flags, int which) {
  static int (*real_rename)(const char*, const char*);
  static int (*real_renameat)(int, const char*, int, const char*);
  static int (*real_renameat2)(int, const char*, int, const char*, unsigned int);
  if (!real_rename) real_rename = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
  if (!real_renameat) real_renameat = (int (*)(int, const char*, int, const char*))dlsym(RTLD_NEXT, "renameat");
  if (!real_renameat2)
    real_renameat2 = (int (*)(int, const char*, int, const char*, unsigned int))dlsym(RTLD_NEXT, "renameat2");
  const char* step = rename_step(from, to, flags);
  char text[8700];
  int point = 0;
  if (step) {
    snprintf(text, sizeof text, "%s>%s%s", base_of(from), base_of(to), flags & RENAME_EXCHANGE ? " exchange" : "");
    point = pre(step, text);
  }
  const int rc = which == 0   ? real_rename(from, to)
                 : which == 1 ? real_renameat(fromdir, from, todir, to)
                              : real_renameat2(fromdir, from, todir, to, flags);
  if (step) post(point, step, text, rc);
  return rc;
}

int rename(const char* from, const char* to) { return do_rename(AT_FDCWD, from, AT_FDCWD, to, 0, 0); }
int renameat(int fromdir, const char* from, int todir, const char* to) {
  return do_rename(fromdir, from, todir, to, 0, 1);
}
int renameat2(int fromdir, const char* from, int todir, const char* to, unsigned int flags) {
  return do_rename(fromdir, from, todir, to, flags, 2);
}
