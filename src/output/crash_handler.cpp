#include "output/crash_handler.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <typeinfo>

#include "base/fixed_text.h"
#include "base/never_destroyed.h"
#include "base/signal_stack.h"
#include "base/signal_table.h"
#include "output/cleanup_registry.h"
#include "output/kept_files.h"
#include "output/stop_handoff.h"
#include "output/thread_park.h"

namespace {

// The driver's process, recorded at start-up: a process forked from it
// (through C, past the script's hooks) is not the run and puts nothing back.
std::atomic<pid_t> g_pid{0};

// The thread that took the run's end in a crash handler (0: none).
std::atomic<pid_t> g_crashing{0};

std::atomic<void (*)(int) noexcept> g_report{nullptr};
std::atomic<bool> g_reported{false};


std::string demangle(const char* mangled) {
  if (!mangled) return "";
  if (*mangled == '*') ++mangled;
  int status = 0;
  char* d = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  if (status != 0 || !d) return mangled;
  std::string s(d);
  std::free(d);
  return s;
}

const char* signal_name(int sig) {
  const char* name = sigtable::name(sig);
  return name ? name : "a crash signal";
}

// The stop signals (every signal the stop thread may take), held by a
// crash's handler from its start: a stop signal meanwhile would begin a
// second ending of the run.
sigset_t stops_while_crashing() {
  sigset_t s;
  sigemptyset(&s);
  sigtable::add(&s, sigtable::Ending::kStop);
  return s;
}

void set_crash_handler(int sig) {
  const sigset_t mask = stops_while_crashing();
  // On the thread's alternate stack (SignalStack), so a stack overflow is
  // handled too.
  sigtable::set_action(sig, crash_signal_handler, SA_ONSTACK, &mask);
}

}  // namespace

void say_crash(int sig, const siginfo_t* info, bool fault, bool self) noexcept {
  char buf[160];
  FixedText t(buf, sizeof buf);
  t << "Crash: " << signal_name(sig) << ", ";
  if (fault) {
    t << "a fault";
    // The kernel's own (SI_KERNEL) names no address.
    if (info->si_code != SI_KERNEL) {
      t << " at 0x";
      t.hex(reinterpret_cast<uintptr_t>(info->si_addr));
    }
  } else if (self) {
    t << "sent by the driver itself";
  } else if (info && (info->si_code == SI_USER || info->si_code == SI_QUEUE || info->si_code == SI_TKILL)) {
    t << "sent by process ";
    t.number(static_cast<unsigned>(info->si_pid));
  } else {
    t << "sent";
  }
  t << "\n";
  write_stderr(t.buf, t.n);
}

bool crashing() noexcept { return g_crashing.load() != 0; }

void on_crash_report(void (*fn)(int) noexcept) noexcept { g_report = fn; }

void report_crash(int sig) noexcept {
  if (g_reported.exchange(true)) return;
  if (void (*fn)(int) noexcept = g_report.load()) fn(sig);
}

void end_in_handler(int sig) noexcept {
  // As at a stop: stop signals held, the other threads parked where they
  // are, every process under the driver ended first.
  const sigset_t stops = stops_while_crashing();
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  park::all_but_me();
  cleanup::kill_children_after_crash();
  // A crashed run leaves none of its files behind either.
  cleanup::remove_all(true);
  keeps::put_back_after_crash();
  sigtable::die_by(sig);
}

void crash_signal_handler(int sig, siginfo_t* info, void*) {
  const int saved = errno;
  // A process forked from the driver's (through C, past the script's
  // hooks; a helper between vfork and exec) is no run: it ends alone,
  // touching nothing of the run's.
  if (getpid() != g_pid.load()) sigtable::die_by(sig);
  const bool fault = info && info->si_code > 0;
  const bool self = info && !fault && info->si_pid == getpid();
  if (fault || self || !info) {
    // One thread ends the run, and it alone says so. Another that crashes
    // meanwhile waits to be parked: two parking each other would wait for
    // good, and their lines would mix. (The end itself crashing on the
    // same thread goes on: the signal is blocked there, so the kernel ends
    // the process by it.)
    const pid_t me = pid_t(syscall(SYS_gettid));
    pid_t none = 0;
    if (!g_crashing.compare_exchange_strong(none, me) && none != me) {
      sigset_t parkOnly;
      sigemptyset(&parkOnly);
      sigaddset(&parkOnly, sigtable::park_signal());
      pthread_sigmask(SIG_UNBLOCK, &parkOnly, nullptr);
      for (;;) pause();
    }
    if (none != me) {
      say_crash(sig, info, fault, self);
      void* frames[256];
      const int n = backtrace(frames, 256);
      if (n > 0) {
        write_stderr("Backtrace:\n");
        backtrace_symbols_fd(frames, n, 2);
      }
      report_crash(sig);
    }
    end_in_handler(sig);
  }
  // Sent by another process (a user asking a stuck job for a core, a
  // watchdog, `timeout -s ABRT`): handed to the stop thread, which ends the
  // run as a stop signal does and then by this signal. Never parked here:
  // the stop waits for creation holds this thread may hold.
  if (g_crashing.load() == 0) {
    // No stop thread (it could not start): ended here.
    if (!handoff::set_up()) {
      say_crash(sig, info, false, false);
      report_crash(sig);
      end_in_handler(sig);
    }
    handoff::hand_on(sig, info, true);
  }
  errno = saved;
}

void take_back_crash_signals() noexcept { sigtable::each(sigtable::Ending::kCrash, set_crash_handler); }

void terminate_handler() {
  std::exception_ptr current = std::current_exception();
  if (!current) std::abort();
  std::string type, message;
  try {
    std::rethrow_exception(current);
  } catch (const std::system_error& e) {
    type = demangle(typeid(e).name());
    message = e.what();
    if (message.empty()) message = e.code().message();
  } catch (const std::exception& e) {
    type = demangle(typeid(e).name());
    message = e.what();
  } catch (...) {
    const std::type_info* t = abi::__cxa_current_exception_type();
    type = demangle(t ? t->name() : "");
  }
  std::fflush(stdout);
  std::fprintf(stderr, "Uncaught exception \"%s\": %s\n", type.c_str(), message.c_str());
  std::fflush(stderr);
  std::abort();
}

void install_crash_handlers() {
  g_pid = getpid();
  // The main thread's alternate stack, for the life of the process (the
  // other threads of the driver take theirs as they start), never
  // destroyed: a static object's destructor would take the stack away
  // while exit still runs.
  static NeverDestroyed<SignalStack> mainStack;
  (void)mainStack;
  // backtrace() loads its unwinder on first use, which allocates; do that
  // now rather than inside a signal handler.
  void* frame[1];
  backtrace(frame, 1);
  take_back_crash_signals();
  std::set_terminate(terminate_handler);
}

const char* crash_signal_name(int sig) noexcept {
  return sigtable::ending(sig) == sigtable::Ending::kCrash ? sigtable::name(sig) : nullptr;
}

pid_t driver_process() noexcept { return g_pid.load(); }
