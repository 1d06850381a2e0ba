/*
 * Looks up how a signal ends a run and what it is called, and wraps the system calls that queue,
 * handle and raise signals. The real-time range is tested before the constant table is searched,
 * since its bounds are not compile-time constants. The real-time names are written once during
 * static initialisation, so a lookup from a handler only reads memory.
 */
#include "base/signal_table.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include "base/fixed_text.h"

namespace sigtable {
namespace {

struct Row {
  int sig;
  const char* name;
  Ending how;
};

// Every standard signal by its number, with how a run ends by it. The
// terminal's stops (SIGTSTP, SIGTTIN, SIGTTOU) and the signals whose
// default is to go on (SIGCHLD, SIGCONT, SIGURG, SIGWINCH) are no ending;
// SIGKILL and SIGSTOP cannot be taken.
constexpr Row kRows[] = {
    {SIGHUP, "SIGHUP", Ending::kStop},       {SIGINT, "SIGINT", Ending::kStop},
    {SIGQUIT, "SIGQUIT", Ending::kStop},     {SIGILL, "SIGILL", Ending::kCrash},
    {SIGTRAP, "SIGTRAP", Ending::kCrash},    {SIGABRT, "SIGABRT", Ending::kCrash},
    {SIGBUS, "SIGBUS", Ending::kCrash},      {SIGFPE, "SIGFPE", Ending::kCrash},
    {SIGKILL, "SIGKILL", Ending::kNone},     {SIGUSR1, "SIGUSR1", Ending::kStop},
    {SIGSEGV, "SIGSEGV", Ending::kCrash},    {SIGUSR2, "SIGUSR2", Ending::kStop},
    {SIGPIPE, "SIGPIPE", Ending::kIgnored},  {SIGALRM, "SIGALRM", Ending::kStop},
    {SIGTERM, "SIGTERM", Ending::kStop},     {SIGSTKFLT, "SIGSTKFLT", Ending::kStop},
    {SIGCHLD, "SIGCHLD", Ending::kNone},     {SIGCONT, "SIGCONT", Ending::kNone},
    {SIGSTOP, "SIGSTOP", Ending::kNone},     {SIGTSTP, "SIGTSTP", Ending::kNone},
    {SIGTTIN, "SIGTTIN", Ending::kNone},     {SIGTTOU, "SIGTTOU", Ending::kNone},
    {SIGURG, "SIGURG", Ending::kNone},       {SIGXCPU, "SIGXCPU", Ending::kStop},
    {SIGXFSZ, "SIGXFSZ", Ending::kIgnored},  {SIGVTALRM, "SIGVTALRM", Ending::kStop},
    {SIGPROF, "SIGPROF", Ending::kStop},     {SIGWINCH, "SIGWINCH", Ending::kNone},
    {SIGIO, "SIGIO", Ending::kStop},         {SIGPWR, "SIGPWR", Ending::kStop},
    {SIGSYS, "SIGSYS", Ending::kCrash},
};

// "SIGRTMIN+N" for each real-time signal, made before main: a handler
// asks for them. SIGRTMIN is the C library's (it keeps the first few for
// its threads), known only at run time.
constexpr int kMaxRealTime = 64;
char g_rtNames[kMaxRealTime][16];
// The names are filled in as a side effect of this initialiser. Until it has run the flag is
// false, and name() answers "SIGRTMIN+?" rather than an empty string.
const bool g_rtNamed = [] {
  for (int n = 0; n < kMaxRealTime && SIGRTMIN + n <= SIGRTMAX; n++) {
    FixedText t(g_rtNames[n], sizeof g_rtNames[n]);
    t << "SIGRTMIN+";
    t.number(static_cast<unsigned>(n));
  }
  return true;
}();

const Row* row_of(int sig) {
  for (const Row& r : kRows)
    if (r.sig == sig) return &r;
  return nullptr;
}

bool real_time(int sig) { return sig >= SIGRTMIN && sig <= SIGRTMAX; }

}  // namespace

Ending ending(int sig) noexcept {
  if (real_time(sig)) return Ending::kStop;
  const Row* r = row_of(sig);
  // A number without a row is no ending: with glibc, 32 and 33 lie between the standard signals
  // and SIGRTMIN and come out as kNone.
  return r ? r->how : Ending::kNone;
}

const char* name(int sig) noexcept {
  if (real_time(sig)) return g_rtNamed && sig - SIGRTMIN < kMaxRealTime ? g_rtNames[sig - SIGRTMIN] : "SIGRTMIN+?";
  const Row* r = row_of(sig);
  return r ? r->name : nullptr;
}

// Only adds: the caller must have initialised the set, and calls for several endings accumulate in
// it.
void add(sigset_t* set, Ending how) noexcept {
  for (int sig = 1; sig < NSIG; sig++)
    if (ending(sig) == how) sigaddset(set, sig);
}

bool run_keeps(int sig) noexcept { return sig == SIGHUP || sig == SIGINT || sig == SIGQUIT || sig == SIGTERM; }

int park_signal() noexcept { return SIGRTMIN + 4; }
int wake_signal() noexcept { return SIGRTMIN + 5; }

bool queue_marked(pid_t tid, int sig, int mark) noexcept {
  siginfo_t si;
  std::memset(&si, 0, sizeof si);
  si.si_signo = sig;
  si.si_code = SI_QUEUE;
  si.si_pid = getpid();
  si.si_uid = getuid();
  si.si_value.sival_int = mark;
  return syscall(SYS_rt_tgsigqueueinfo, getpid(), tid, sig, &si) == 0;
}

// The code is tested before the value, which means something only for a queued signal. The pid
// tells it from another process's sigqueue() that happens to carry the same number.
bool marked(const siginfo_t* info, int mark) noexcept {
  return info && info->si_code == SI_QUEUE && info->si_pid == getpid() && info->si_value.sival_int == mark;
}

bool set_action(int sig, void (*action)(int, siginfo_t*, void*), int flags, const sigset_t* mask,
                struct sigaction* old) noexcept {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = action;
  sa.sa_flags = flags | SA_SIGINFO;
  if (mask) sa.sa_mask = *mask;
  else sigemptyset(&sa.sa_mask);
  return sigaction(sig, &sa, old) == 0;
}

bool set_handler(int sig, void (*handler)(int), int flags, const sigset_t* mask) noexcept {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = handler;
  // The flag must be off here: with it the kernel would call the one-argument handler as a
  // three-argument one.
  sa.sa_flags = flags & ~SA_SIGINFO;
  if (mask) sa.sa_mask = *mask;
  else sigemptyset(&sa.sa_mask);
  return sigaction(sig, &sa, nullptr) == 0;
}

// A number sigaction() refuses counts as not at its default. The flag is tested first because
// sa_handler may share storage with sa_sigaction and is meaningful only without it.
bool at_default(int sig) noexcept {
  struct sigaction now;
  if (sigaction(sig, nullptr, &now) != 0) return false;
  return !(now.sa_flags & SA_SIGINFO) && now.sa_handler == SIG_DFL;
}

// The default action goes in before the signal is unblocked, so one already pending ends the
// process instead of entering the old handler again. The _exit is reached only when raise()
// returns: SIGCHLD, 17 on x86 Linux, then gives status 145.
void die_by(int sig) noexcept {
  set_handler(sig, SIG_DFL, 0, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  raise(sig);
  _exit(128 + sig);
}

}  // namespace sigtable
