#include "algo/python/script_faults.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "algo/python/script_hook.h"
#include "base/signal_stack.h"
#include "base/signal_table.h"
#include "output/crash_handler.h"
#include "base/never_destroyed.h"
#include "output/run_end.h"
#include "output/stop_thread.h"

// faulthandler's own handlers call these; libpython3.11 exports them but
// declares them in its internal headers alone. Each is async-signal-safe:
// it reads the thread states and frames as they are and writes with
// write(2).
extern "C" {
const char* _Py_DumpTracebackThreads(int fd, PyInterpreterState* interp, PyThreadState* current);
void _Py_DumpTraceback(int fd, PyThreadState* tstate);
void _Py_DumpExtensionModules(int fd, PyInterpreterState* interp);
}

namespace pyscript {
namespace {

class Watchdog;

// What one script's faulthandler calls set, in its interpreter. Changed
// only with the interpreter lock held (the hooks, the segment's end), so
// one change at a time; read without it by the crash's handler (on any
// thread) and the stop thread, hence the atomics. A descriptor of -1 is
// "not asked for".
struct Faults {
  // The next record (fixed once the record is published).
  Faults* next = nullptr;
  // Null once the segment has ended: nothing reads the record then.
  std::atomic<PyInterpreterState*> interp{nullptr};
  // The thread state that loaded the script, as long-lived as `interp`.
  PyThreadState* loader = nullptr;
  // enable(): the descriptor, all_threads and the file it came from, held
  // as faulthandler holds it so that its descriptor stays open.
  std::atomic<int> fatalFd{-1};
  std::atomic<bool> fatalAll{true};
  PyObject* fatalFile = nullptr;
  // register(), by signal number.
  struct Registered {
    std::atomic<int> fd{-1};
    std::atomic<bool> all{true};
    std::atomic<bool> chain{false};
    PyObject* file = nullptr;
  };
  Registered registered[NSIG];
  // dump_traceback_later(), and its file.
  std::unique_ptr<Watchdog> later;
  PyObject* laterFile = nullptr;
};

// Every script's record, the newest first. Records are never freed: a
// handler may be walking the list at any time.
std::atomic<Faults*> g_faults{nullptr};

// How many lock-free readers of the records are at work (the crash's
// report, the stop thread's dump). A record's change that takes something
// away (a descriptor, the interpreter) waits for none to be left once it is
// made, so no reader still uses what went.
std::atomic<int> g_reading{0};
void waitForReaders() {
  while (g_reading.load() != 0) {
    const struct timespec ms = {0, 1000000};
    nanosleep(&ms, nullptr);
  }
}

// The record of the current interpreter, null once its segment has ended.
Faults* faultsHere() {
  PyInterpreterState* here = PyThreadState_GetInterpreter(PyThreadState_Get());
  for (Faults* f = g_faults.load(); f; f = f->next)
    if (f->interp.load() == here) return f;
  return nullptr;
}

// What faulthandler names each crash signal it handles; null for any other
// (SIGTRAP and SIGSYS end the run as crashes, but Python dumps nothing for
// them).
const char* fatalName(int sig) {
  switch (sig) {
    case SIGBUS: return "Bus error";
    case SIGILL: return "Illegal instruction";
    case SIGFPE: return "Floating point exception";
    case SIGABRT: return "Aborted";
    case SIGSEGV: return "Segmentation fault";
    default: return nullptr;
  }
}

// Writes `text` on descriptor `fd`, however many calls it takes; what
// cannot be written is dropped. Async-signal-safe.
void putText(int fd, const char* text) {
  size_t n = std::strlen(text);
  while (n > 0) {
    const ssize_t w = ::write(fd, text, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    text += w;
    n -= size_t(w);
  }
}

// The thread state of the calling thread in `interp`, null when it has
// none there. faulthandler asks the thread's first thread state, which is
// the first interpreter's on the driver's own threads: here the thread's
// own in the script's interpreter, the one running now when the thread
// has more than one there (the main thread's, which loaded the script,
// and its engine's of a traversal), else one with a frame. Async-signal-safe.
PyThreadState* stateOfThisThread(PyInterpreterState* interp) {
  const unsigned long self = static_cast<unsigned long>(pthread_self());
  PyThreadState* running = _PyThreadState_UncheckedGet();
  PyThreadState* found = nullptr;
  for (PyThreadState* t = PyInterpreterState_ThreadHead(interp); t; t = PyThreadState_Next(t)) {
    if (t->thread_id != self) continue;
    if (t == running) return t;
    if (!found || (t->cframe && t->cframe->current_frame)) found = t;
  }
  return found;
}

// The crash's report (on_crash_report): faulthandler's text for each script
// that enabled it, in its interpreter, on its file. Runs in the crash's
// handler, before anything is ended or put back, the other threads still
// running as they do when faulthandler's own handler dumps them.
void reportFaults(int sig) noexcept {
  const char* name = fatalName(sig);
  if (!name) return;
  g_reading.fetch_add(1);
  for (Faults* f = g_faults.load(); f; f = f->next) {
    PyInterpreterState* interp = f->interp.load();
    const int fd = f->fatalFd.load();
    if (!interp || fd < 0) continue;
    putText(fd, "Fatal Python error: ");
    putText(fd, name);
    putText(fd, "\n\n");
    PyThreadState* current = stateOfThisThread(interp);
    if (f->fatalAll.load()) _Py_DumpTracebackThreads(fd, interp, current);
    else if (current) _Py_DumpTraceback(fd, current);
    _Py_DumpExtensionModules(fd, interp);
  }
  g_reading.fetch_sub(1);
}

// A registered stop signal, on the stop thread (take_stop_signal): each
// script that registered it gets its threads dumped on its file. The stop
// thread has no thread state, and a signal plain Python is sent lands on
// its main thread: the thread that loaded the script stands for that one.
// With chain the earlier handler is the run's end: the signal is given
// back to it and sent again, and the stop thread, waiting again, ends the
// run by it.
void dumpOnSignal(int sig) {
  bool chain = false;
  g_reading.fetch_add(1);
  for (Faults* f = g_faults.load(); f; f = f->next) {
    PyInterpreterState* interp = f->interp.load();
    const Faults::Registered& r = f->registered[sig];
    const int fd = r.fd.load();
    if (!interp || fd < 0) continue;
    if (r.all.load()) _Py_DumpTracebackThreads(fd, interp, f->loader);
    else _Py_DumpTraceback(fd, f->loader);
    chain = chain || r.chain.load();
  }
  g_reading.fetch_sub(1);
  if (!chain) return;
  take_stop_signal(sig, nullptr);
  // To the process, not to the stop thread alone: a failing thread asks
  // for what is pending for the process (claim_failed_end), and must see
  // that the run is this signal's.
  kill(getpid(), sig);
}

// True when no script has `sig` registered.
bool registeredNowhere(int sig) {
  for (Faults* f = g_faults.load(); f; f = f->next)
    if (f->interp.load() && f->registered[sig].fd.load() >= 0) return false;
  return true;
}

// Takes `sig`'s registration away from `f`; the signal goes back to the
// run's end once no script has it.
void forget(Faults* f, int sig) {
  Faults::Registered& r = f->registered[sig];
  r.fd = -1;
  if (registeredNowhere(sig)) take_stop_signal(sig, nullptr);
  // The stop thread may be writing on the file's descriptor.
  waitForReaders();
  Py_CLEAR(r.file);
}

// The descriptor a faulthandler call writes on, taken from its `file` as
// the call takes it: none given, or None, is sys.stderr; an int is that
// descriptor; anything else gives its fileno(), and is flushed. *keep: a
// new reference to the file whose descriptor it is (null for an int),
// which keeps the descriptor open. -1 with Python's own error set.
int faultDescriptor(PyObject* file, PyObject** keep) {
  *keep = nullptr;
  if (!file || file == Py_None) {
    file = PySys_GetObject("stderr");  // borrowed
    if (!file) {
      PyErr_SetString(PyExc_RuntimeError, "unable to get sys.stderr");
      return -1;
    }
    if (file == Py_None) {
      PyErr_SetString(PyExc_RuntimeError, "sys.stderr is None");
      return -1;
    }
  } else if (PyLong_Check(file)) {
    const int fd = _PyLong_AsInt(file);
    if (fd == -1 && PyErr_Occurred()) return -1;
    if (fd < 0) {
      // Python's own words, as they are spelled.
      PyErr_SetString(PyExc_ValueError, "file is not a valid file descripter");
      return -1;
    }
    return fd;
  }
  PyObject* number = PyObject_CallMethod(file, "fileno", nullptr);
  if (!number) return -1;
  int fd = -1;
  if (PyLong_Check(number)) {
    const long n = PyLong_AsLong(number);
    if (0 <= n && n < INT_MAX) fd = int(n);
  }
  Py_DECREF(number);
  if (fd == -1) {
    PyErr_SetString(PyExc_RuntimeError, "file.fileno() is not a valid file descriptor");
    return -1;
  }
  PyObject* flushed = PyObject_CallMethod(file, "flush", nullptr);
  if (flushed) Py_DECREF(flushed);
  else PyErr_Clear();
  *keep = Py_NewRef(file);
  return fd;
}

// True when a call that takes no arguments was given some: the real call
// raises its own TypeError for them.
bool anyArgument(PyObject* args, PyObject* kwargs) {
  return PyTuple_GET_SIZE(args) > 0 || (kwargs && PyDict_Size(kwargs) > 0);
}

// One dump_traceback_later(): a thread of its own waits for the timeout
// (again after each dump with repeat), then dumps the script's threads on
// its descriptor, the one holding the interpreter lock marked current, as
// faulthandler's watchdog does; with exit it then ends the run as a
// failure does. It never takes the interpreter lock: a stuck script may
// hold it.
class Watchdog {
 public:
  Watchdog(PyInterpreterState* interp, int fd, long long micros, bool repeat, bool exit, std::string header,
           std::string algo)
      : interp_(interp), fd_(fd), micros_(micros), repeat_(repeat), exit_(exit), header_(std::move(header)),
        algo_(std::move(algo)) {}
  ~Watchdog() {
    if (thread_.joinable()) thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // False when the system gives no thread.
  bool start() {
    try {
      thread_ = std::thread([this] { watch(); });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  // Stops the watchdog, with the interpreter lock held: returns once its
  // thread has ended (after the dump under way, if any). One that has begun
  // to end the run never returns: the caller, letting go of the
  // interpreter lock (the failed run's end may wait for a thread that
  // waits for it), waits for that end.
  void cancel() {
    bool ending = false;
    {
      const std::lock_guard<std::mutex> hold(lock_);
      cancelled_ = true;
      ending = ending_;
    }
    woken_.notify_all();
    if (ending) {
      PyEval_SaveThread();
      await_run_end();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  void watch() {
    // As faulthandler's watchdog, it takes no signal meant for the process
    // (the stop signals stay blocked, as in every thread of the driver);
    // but a crash's park must reach it, so that it writes nothing after the
    // put-back, and a fault of its own is a crash of the run's.
    sigset_t mask;
    sigfillset(&mask);
    sigdelset(&mask, sigtable::park_signal());
    sigtable::each(sigtable::Ending::kCrash, [&mask](int sig) { sigdelset(&mask, sig); });
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    const SignalStack stack;
    const auto timeout = std::chrono::microseconds(micros_);
    for (;;) {
      {
        std::unique_lock<std::mutex> hold(lock_);
        if (woken_.wait_for(hold, timeout, [this] { return cancelled_; })) return;
      }
      putText(fd_, header_.c_str());
      const bool dumped = _Py_DumpTracebackThreads(fd_, interp_, _PyThreadState_UncheckedGet()) == nullptr;
      if (exit_) {
        {
          const std::lock_guard<std::mutex> hold(lock_);
          if (cancelled_) return;
          ending_ = true;
        }
        end();
      }
      if (!dumped || !repeat_) return;
    }
  }

  // exit=True: where plain Python calls _exit(1), which would leave the
  // run's temporaries and every argument the script changed as they are,
  // the run fails: its children ended, its files removed, the arguments put
  // back, status 1.
  [[noreturn]] void end() {
    std::fprintf(stderr, "%s: faulthandler.dump_traceback_later(exit=True) timed out: the run ends as a failure\n",
                 algo_.c_str());
    std::fflush(stderr);
    end_failed_run(1);
  }

  PyInterpreterState* const interp_;
  const int fd_;
  const long long micros_;
  const bool repeat_, exit_;
  const std::string header_;
  const std::string algo_;
  // Guards cancelled_ and ending_. Taken with or without the interpreter
  // lock, which is never waited for under it; nothing else is taken under
  // it.
  std::mutex lock_;
  std::condition_variable woken_;
  bool cancelled_ = false;
  bool ending_ = false;
  std::thread thread_;
};

// Stops the script's watchdog, if any, and lets its file go.
void cancelLater(Faults* f) {
  if (std::unique_ptr<Watchdog> w = std::move(f->later)) w->cancel();
  Py_CLEAR(f->laterFile);
}

// faulthandler's line before a timeout's dump.
std::string timeoutHeader(long long micros) {
  unsigned long seconds = static_cast<unsigned long>(micros / 1000000);
  const unsigned us = static_cast<unsigned>(micros % 1000000);
  unsigned long minutes = seconds / 60;
  seconds %= 60;
  const unsigned long hours = minutes / 60;
  minutes %= 60;
  char text[100];
  if (us != 0) std::snprintf(text, sizeof text, "Timeout (%lu:%02lu:%02lu.%06u)!\n", hours, minutes, seconds, us);
  else std::snprintf(text, sizeof text, "Timeout (%lu:%02lu:%02lu)!\n", hours, minutes, seconds);
  return text;
}

// A signal whose register() the run refuses, with its reason, or null: the
// crash signals Python lets a script register (its own five it refuses
// itself), and the run's own real-time signals.
const char* registerRefusal(int sig) {
  if (sig == sigtable::wake_signal()) return "the run wakes the thread that ends it by that signal";
  return fatalName(sig) ? nullptr : keptSignalReason(sig);
}

// A signal the stop thread takes, which register() then takes from it.
bool stopTakes(int sig) {
  return sig > 0 && sig < NSIG && sig != sigtable::wake_signal() && sigismember(&stop_signals(), sig) == 1;
}

// faulthandler.enable(file=sys.stderr, all_threads=True).
PyObject* faultsEnable(PyObject* self, PyObject* args, PyObject* kwargs) {
  const Hook h(self);
  static char* keywords[] = {const_cast<char*>("file"), const_cast<char*>("all_threads"), nullptr};
  PyObject* file = nullptr;
  int all = 1;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|Oi:enable", keywords, &file, &all)) return nullptr;
  Faults* f = faultsHere();
  if (!f) return refuseEnded(*h.files);
  PyObject* keep = nullptr;
  const int fd = faultDescriptor(file, &keep);
  if (fd < 0) return nullptr;
  f->fatalAll = all != 0;
  f->fatalFd = fd;
  // The earlier file goes once no crash's report may still write on it.
  waitForReaders();
  Py_XSETREF(f->fatalFile, keep);
  Py_RETURN_NONE;
}

// faulthandler.disable(): true when it was enabled.
PyObject* faultsDisable(PyObject* self, PyObject* args, PyObject* kwargs) {
  const Hook h(self);
  if (anyArgument(args, kwargs)) return PyObject_Call(h.real, args, kwargs);
  Faults* f = faultsHere();
  if (!f) return refuseEnded(*h.files);
  if (f->fatalFd.exchange(-1) < 0) Py_RETURN_FALSE;
  waitForReaders();
  Py_CLEAR(f->fatalFile);
  Py_RETURN_TRUE;
}

// faulthandler.is_enabled().
PyObject* faultsIsEnabled(PyObject* self, PyObject* args, PyObject* kwargs) {
  const Hook h(self);
  if (anyArgument(args, kwargs)) return PyObject_Call(h.real, args, kwargs);
  Faults* f = faultsHere();
  if (!f) return refuseEnded(*h.files);
  return PyBool_FromLong(f->fatalFd.load() >= 0);
}

// faulthandler.register(signum, file=sys.stderr, all_threads=True,
// chain=False).
PyObject* faultsRegister(PyObject* self, PyObject* args, PyObject* kwargs) {
  const Hook h(self);
  static char* keywords[] = {const_cast<char*>("signum"), const_cast<char*>("file"),
                             const_cast<char*>("all_threads"), const_cast<char*>("chain"), nullptr};
  int sig = 0;
  PyObject* file = nullptr;
  int all = 1, chain = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "i|Oii:register", keywords, &sig, &file, &all, &chain))
    return nullptr;
  // Python's own refusals, in its words.
  if (sig < 1 || sig >= NSIG || fatalName(sig)) return PyObject_Call(h.real, args, kwargs);
  if (const char* why = registerRefusal(sig)) {
    const char* call = PyUnicode_AsUTF8(h.call);
    if (!call) return nullptr;
    return PyErr_Format(PyExc_RuntimeError, "%s: %s(%s) is refused: %s", h.files->algoName().c_str(), call,
                        sigtable::name(sig), why);
  }
  if (!stopTakes(sig)) {
    // No end of the run's (SIGWINCH, SIGCHLD, one ignored since the run
    // started): Python's own handler. Its first register() gives the
    // calling thread faulthandler's alternate stack, smaller than the one
    // the run's crash handler runs on there: the thread keeps its own.
    stack_t before;
    const bool had = sigaltstack(nullptr, &before) == 0;
    PyObject* out = PyObject_Call(h.real, args, kwargs);
    if (had) sigaltstack(&before, nullptr);
    return out;
  }
  Faults* f = faultsHere();
  if (!f) return refuseEnded(*h.files);
  PyObject* keep = nullptr;
  const int fd = faultDescriptor(file, &keep);
  if (fd < 0) return nullptr;
  Faults::Registered& r = f->registered[sig];
  r.all = all != 0;
  r.chain = chain != 0;
  r.fd = fd;
  take_stop_signal(sig, dumpOnSignal);
  waitForReaders();
  Py_XSETREF(r.file, keep);
  Py_RETURN_NONE;
}

// faulthandler.unregister(signum): true when the script had it registered.
PyObject* faultsUnregister(PyObject* self, PyObject* args, PyObject* kwargs) {
  const Hook h(self);
  int sig = 0;
  // Keywords the real call refuses in its words.
  if (kwargs && PyDict_Size(kwargs) > 0) return PyObject_Call(h.real, args, kwargs);
  if (!PyArg_ParseTuple(args, "i:unregister", &sig)) return nullptr;
  Faults* f = faultsHere();
  if (!f) return refuseEnded(*h.files);
  // Python's own refusals, and a signal left to Python's own register().
  if (sig < 1 || sig >= NSIG || f->registered[sig].fd.load() < 0) return PyObject_Call(h.real, args, kwargs);
  forget(f, sig);
  Py_RETURN_TRUE;
}

// faulthandler.dump_traceback_later(timeout, repeat=False, file=sys.stderr,
// exit=False).
PyObject* faultsLater(PyObject* self, PyObject* args, PyObject* kwargs) {
  const Hook h(self);
  static char* keywords[] = {const_cast<char*>("timeout"), const_cast<char*>("repeat"), const_cast<char*>("file"),
                             const_cast<char*>("exit"), nullptr};
  PyObject* timeout = nullptr;
  int repeat = 0, exit = 0;
  PyObject* file = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|iOi:dump_traceback_later", keywords, &timeout, &repeat, &file,
                                   &exit))
    return nullptr;
  // The timeout as faulthandler reads it, with its errors.
  _PyTime_t t = 0;
  if (_PyTime_FromSecondsObject(&t, timeout, _PyTime_ROUND_TIMEOUT) < 0) return nullptr;
  const _PyTime_t micros = _PyTime_AsMicroseconds(t, _PyTime_ROUND_TIMEOUT);
  if (micros <= 0) {
    PyErr_SetString(PyExc_ValueError, "timeout must be greater than 0");
    return nullptr;
  }
  if (micros > PY_TIMEOUT_MAX || micros / 1000000 > LONG_MAX) {
    PyErr_SetString(PyExc_OverflowError, "timeout value is too large");
    return nullptr;
  }
  Faults* f = faultsHere();
  if (!f) return refuseEnded(*h.files);
  PyObject* keep = nullptr;
  const int fd = faultDescriptor(file, &keep);
  if (fd < 0) return nullptr;
  cancelLater(f);
  f->laterFile = keep;
  auto w = std::make_unique<Watchdog>(f->interp.load(), fd, static_cast<long long>(micros), repeat != 0, exit != 0,
                                      timeoutHeader(micros), h.files->algoName());
  if (!w->start()) {
    Py_CLEAR(f->laterFile);
    PyErr_SetString(PyExc_RuntimeError, "unable to start watchdog thread");
    return nullptr;
  }
  f->later = std::move(w);
  Py_RETURN_NONE;
}

// faulthandler.cancel_dump_traceback_later().
PyObject* faultsCancelLater(PyObject* self, PyObject* args, PyObject* kwargs) {
  const Hook h(self);
  if (anyArgument(args, kwargs)) return PyObject_Call(h.real, args, kwargs);
  Faults* f = faultsHere();
  if (!f) return refuseEnded(*h.files);
  cancelLater(f);
  Py_RETURN_NONE;
}

PyMethodDef kEnable = QV_HOOK("enable", faultsEnable);
PyMethodDef kDisable = QV_HOOK("disable", faultsDisable);
PyMethodDef kIsEnabled = QV_HOOK("is_enabled", faultsIsEnabled);
PyMethodDef kRegister = QV_HOOK("register", faultsRegister);
PyMethodDef kUnregister = QV_HOOK("unregister", faultsUnregister);
PyMethodDef kLater = QV_HOOK("dump_traceback_later", faultsLater);
PyMethodDef kCancelLater = QV_HOOK("cancel_dump_traceback_later", faultsCancelLater);

// faulthandler enabled as the interpreter started (PYTHONFAULTHANDLER,
// PYTHONDEVMODE) set its handlers over the run's, and on this thread (the
// one that started it) an alternate stack smaller than the one the run's
// crash handler is made to run on: the run takes both back, once.
void takeBackFromStart() {
  static bool taken = false;
  if (taken) return;
  taken = true;
  take_back_crash_signals();
  stack_t now;
  if (sigaltstack(nullptr, &now) != 0 || (now.ss_flags & SS_DISABLE) || now.ss_size >= SignalStack::size()) return;
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  if (sigaltstack(&off, nullptr) != 0) return;
  // In static storage and never destroyed, as the main thread's first one:
  // exit still runs on this thread after static destructors.
  static NeverDestroyed<SignalStack> stack;
  (void)stack;
}

}  // namespace

bool installFaultHooks(PyObject* names, PyObject* owner) {
  PyObject* module = PyImport_ImportModule("faulthandler");
  if (!module) {
    PyErr_Clear();
    return true;
  }
  // The real is_enabled() is the state the interpreter started with: the
  // hooks never call the real enable() or disable().
  PyObject* enabled = PyObject_CallMethod(module, "is_enabled", nullptr);
  Py_DECREF(module);
  if (!enabled) return false;
  const bool fromStart = enabled == Py_True;
  Py_DECREF(enabled);
  auto* f = new Faults;
  PyThreadState* here = PyThreadState_Get();
  f->loader = here;
  if (fromStart) {
    // As enable() with no arguments where the interpreter started: on
    // sys.stderr, which is descriptor 2 there.
    f->fatalFd = 2;
    takeBackFromStart();
  }
  f->interp = PyThreadState_GetInterpreter(here);
  f->next = g_faults.load();
  g_faults.store(f);
  static const bool reporting = (on_crash_report(reportFaults), true);
  (void)reporting;
  const struct {
    const char* attr;
    PyMethodDef* def;
    const char* call;
  } hooks[] = {
      {"enable", &kEnable, "faulthandler.enable"},
      {"disable", &kDisable, "faulthandler.disable"},
      {"is_enabled", &kIsEnabled, "faulthandler.is_enabled"},
      {"register", &kRegister, "faulthandler.register"},
      {"unregister", &kUnregister, "faulthandler.unregister"},
      {"dump_traceback_later", &kLater, "faulthandler.dump_traceback_later"},
      {"cancel_dump_traceback_later", &kCancelLater, "faulthandler.cancel_dump_traceback_later"},
  };
  for (const auto& hook : hooks)
    if (!installOver("faulthandler", hook.attr, hook.call, hook.def, true, names, owner)) return false;
  return true;
}

void endFaultHooks() {
  Faults* f = faultsHere();
  if (!f) return;
  cancelLater(f);
  f->fatalFd = -1;
  bool had[NSIG] = {};
  for (int sig = 1; sig < NSIG; sig++) had[sig] = f->registered[sig].fd.exchange(-1) >= 0;
  f->interp = nullptr;
  for (int sig = 1; sig < NSIG; sig++)
    if (had[sig] && registeredNowhere(sig)) take_stop_signal(sig, nullptr);
  // A crash's report or a stop thread's dump under way may still read the
  // interpreter's threads.
  waitForReaders();
  Py_CLEAR(f->fatalFile);
  for (Faults::Registered& r : f->registered) Py_CLEAR(r.file);
}

}  // namespace pyscript
