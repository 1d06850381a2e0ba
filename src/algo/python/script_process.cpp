#include "algo/python/script_process.h"

#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>

#include "algo/python/script_children.h"
#include "algo/python/script_hook.h"
#include "output/cleanup_registry.h"
#include "output/crash_handler.h"
#include "base/never_destroyed.h"
#include "output/run_end.h"
#include "output/stop_thread.h"
#include "base/signal_table.h"

namespace pyscript {
namespace {

// Marks the folders changed when made and when it goes.
struct FoldersChange {
  FoldersChange() { foldersChanged(); }
  ~FoldersChange() { foldersChanged(); }
  FoldersChange(const FoldersChange&) = delete;
  FoldersChange& operator=(const FoldersChange&) = delete;
};


thread_local const char* t_method = nullptr;

// The creation holds each script's hooks have taken and not yet left, by
// the script's files (CreationHold). Under g_holds, which is taken with or
// without the interpreter lock and never held while waiting for another.
std::mutex g_holds;
std::condition_variable g_holdsLeft;
std::unordered_map<const ScriptFiles*, int>& holdsTaken() {
  static NeverDestroyed<std::unordered_map<const ScriptFiles*, int>> taken;
  return *taken;
}

// `obj` as the real call's own conversion of it ends, made now so that the
// conversion runs none of the script's code under the creation hold: a
// path-like other than str and bytes by its __fspath__, an integer that is
// no int by its __index__. Anything else as it is: the real call takes it,
// or refuses it, in C. A new reference, or null with an error set.
PyObject* ready(PyObject* obj) {
  if (PyUnicode_Check(obj) || PyBytes_Check(obj) || PyLong_Check(obj) || obj == Py_None) return Py_NewRef(obj);
  if (PyIndex_Check(obj)) return PyNumber_Index(obj);
  const int fspath = PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__fspath__");
  return fspath ? PyOS_FSPath(obj) : Py_NewRef(obj);
}

// The items of `seq` ready (each through ready()), as a list, or a tuple
// with `tuple`; `seq` itself (a new reference) when it is no iterable, which
// the real call refuses in C. Null with an error set.
PyObject* readyItems(PyObject* seq, bool tuple) {
  PyObject* list = PySequence_List(seq);
  if (!list) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return nullptr;
    PyErr_Clear();
    return Py_NewRef(seq);
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); i++) {
    PyObject* item = ready(PyList_GET_ITEM(list, i));
    if (!item) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SetItem(list, i, item);
  }
  if (!tuple) return list;
  PyObject* out = PyList_AsTuple(list);
  Py_DECREF(list);
  return out;
}

// An environment mapping as a dict of ready keys and values (os.environ's
// keys() and values() are Python code, run now); one that is no mapping as
// it is (refused by the real call).
PyObject* readyEnv(PyObject* env) {
  if (!PyMapping_Check(env)) return Py_NewRef(env);
  PyObject* keys = PyMapping_Keys(env);
  PyObject* values = keys ? PyMapping_Values(env) : nullptr;
  PyObject* out = values ? PyDict_New() : nullptr;
  const Py_ssize_t n = out ? PyList_GET_SIZE(keys) : 0;
  if (out && PyList_GET_SIZE(values) != n) {
    PyErr_SetString(PyExc_RuntimeError, "environment changed size during the call");
    Py_CLEAR(out);
  }
  for (Py_ssize_t i = 0; out && i < n; i++) {
    PyObject* k = ready(PyList_GET_ITEM(keys, i));
    PyObject* v = k ? ready(PyList_GET_ITEM(values, i)) : nullptr;
    if (!v || PyDict_SetItem(out, k, v) != 0) Py_CLEAR(out);
    Py_XDECREF(k);
    Py_XDECREF(v);
  }
  Py_XDECREF(values);
  Py_XDECREF(keys);
  return out;
}

// Puts ready() of the argument at `pos` (else keyword `key`), when given,
// in its place; `convert` the conversion. False with an error set.
bool readyArg(CallArgs& call, Py_ssize_t pos, const char* key, PyObject* (*convert)(PyObject*)) {
  PyObject* given = call.get(pos, key);
  if (!given || given == Py_None) return true;
  return call.set(pos, key, convert(given));
}
PyObject* readyList(PyObject* seq) {
  return PyList_Check(seq) || PyTuple_Check(seq) ? readyItems(seq, PyTuple_Check(seq)) : Py_NewRef(seq);
}
PyObject* readyTuple(PyObject* seq) { return readyItems(seq, true); }
// file_actions: a list of its tuples with their items ready (an item that
// is no tuple is refused by the real call).
PyObject* readyActions(PyObject* seq) {
  PyObject* list = readyItems(seq, false);
  if (!list || !PyList_Check(list) || list == seq) return list;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); i++) {
    PyObject* action = PyList_GET_ITEM(list, i);
    if (!PyTuple_Check(action)) continue;
    PyObject* items = readyItems(action, true);
    if (!items) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SetItem(list, i, items);
  }
  return list;
}
// scheduler: (policy, sched_param), its policy ready.
PyObject* readyScheduler(PyObject* given) {
  if (!PyTuple_Check(given) || PyTuple_GET_SIZE(given) != 2) return Py_NewRef(given);
  PyObject* policy = ready(PyTuple_GET_ITEM(given, 0));
  if (!policy) return nullptr;
  PyObject* out = PyTuple_Pack(2, policy, PyTuple_GET_ITEM(given, 1));
  Py_DECREF(policy);
  return out;
}

// The call the script made that reached a fork, as it wrote it: the
// outermost call of the modules that fork for their caller (os.spawnv
// through os's own fork, pty.spawn through pty.fork), `hook` when the
// script forked itself; *pool when multiprocessing forked (its fork start
// method). Walks the script's frames from the hook's caller outwards.
std::string forkCaller(const std::string& hook, bool* pool) {
  *pool = false;
  std::string outer = hook;
  PyFrameObject* frame = PyEval_GetFrame();  // borrowed
  Py_XINCREF(frame);
  while (frame) {
    PyObject* globals = PyFrame_GetGlobals(frame);
    PyObject* name = globals ? PyDict_GetItemString(globals, "__name__") : nullptr;  // borrowed
    const char* text = name && PyUnicode_Check(name) ? PyUnicode_AsUTF8(name) : nullptr;
    const std::string module = text ? text : "";
    Py_XDECREF(globals);
    const bool mp = module == "multiprocessing" || module.rfind("multiprocessing.", 0) == 0;
    if (!mp && module != "os" && module != "pty") break;
    if (mp) {
      *pool = true;
    } else {
      PyCodeObject* code = PyFrame_GetCode(frame);
      PyObject* fn = code ? PyObject_GetAttrString(reinterpret_cast<PyObject*>(code), "co_name") : nullptr;
      const char* fnText = fn && PyUnicode_Check(fn) ? PyUnicode_AsUTF8(fn) : nullptr;
      if (fnText) outer = module + "." + fnText;
      Py_XDECREF(fn);
      Py_XDECREF(code);
    }
    PyFrameObject* back = PyFrame_GetBack(frame);
    Py_DECREF(frame);
    frame = back;
  }
  Py_XDECREF(frame);
  PyErr_Clear();
  return outer;
}

// The signals a child of the script starts with at their default action,
// as subprocess gives its children: the driver ignores SIGPIPE and SIGXFSZ
// (a closed stream is a failed write, not its end), and an ignored signal
// stays ignored across exec, so a program in a pipeline whose reader quit
// would complain of a broken pipe instead of ending quietly.
sigset_t child_defaults() {
  sigset_t s;
  sigemptyset(&s);
  sigtable::add(&s, sigtable::Ending::kIgnored);
  return s;
}

// fork_exec's arguments (a tuple) with the program's arguments (0) and
// cwd (4) ready, and each flag and number; the program's names (1), the
// descriptors kept (3), the environment (5, bytes), the groups (18) and
// preexec_fn (21) are subprocess's own and taken as they are. The flags
// close_fds (2) and allow_vfork (22) as bools. A new reference, or null.
PyObject* readyForkExec(PyObject* args) {
  const Py_ssize_t n = PyTuple_GET_SIZE(args);
  PyObject* out = PyTuple_New(n);
  for (Py_ssize_t i = 0; out && i < n; i++) {
    PyObject* given = PyTuple_GET_ITEM(args, i);
    PyObject* item = nullptr;
    if (i == 0) {
      item = readyList(given);
    } else if (i == 1 || i == 3 || i == 5 || i == 18 || i == 21) {
      item = Py_NewRef(given);
    } else if (i == 2 || i == 22) {
      const int truth = PyBool_Check(given) || PyLong_Check(given) ? -2 : PyObject_IsTrue(given);
      item = truth == -2 ? Py_NewRef(given) : truth < 0 ? nullptr : PyBool_FromLong(truth);
    } else {
      item = ready(given);
    }
    if (!item) Py_CLEAR(out);
    else PyTuple_SET_ITEM(out, i, item);
  }
  return out;
}

// _posixsubprocess.fork_exec, which subprocess (and so os.popen, asyncio's
// subprocesses and multiprocessing's spawn start method) starts its
// children with: the child starts with the mask of the thread that made it,
// so the signals every thread of the driver blocks (blocked_signals: the
// stop signals, which one thread takes, and its wake-up) are unblocked in
// this thread for the call, and a program the script starts outlives no
// Ctrl-C, which reaches the whole process group, nor a plain kill. One that
// comes meanwhile goes to this thread's handler, which hands it on to the
// thread that stops the run, as for any thread that does not block them.
// The child is one of the run's (enterChild). What subprocess hands on is
// ready but for the program's arguments and cwd, which may be path-likes:
// they are made str or bytes before the hold (CreationHold), and so are
// the flags and numbers of a script's own call.
PyObject* execWithStopSignals(PyObject* self, PyObject* args, PyObject* kwargs) {
  const Hook h(self);
  // The child may make, remove or rename folders.
  foldersChanged();
  // All positional: what else is given, the real call refuses.
  PyObject* handed = kwargs && PyDict_Size(kwargs) > 0 ? Py_NewRef(args) : readyForkExec(args);
  if (!handed) return nullptr;
  PyObject* result = nullptr;
  if (const CreationHold hold(*h.files); hold) {
    sigset_t before;
    pthread_sigmask(SIG_UNBLOCK, &blocked_signals(), &before);
    result = enterChild(PyObject_Call(h.real, handed, kwargs));
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }
  Py_DECREF(handed);
  return result;
}

// _signal.signal, which signal.signal calls: a handler (SIG_DFL and
// SIG_IGN included) for a signal of keptSignalReason() is refused with
// ValueError, the class the real call raises where it cannot set one (in
// any thread of a sub-interpreter, where a script runs), so a script's
// `except ValueError` around it goes on as there. Any other signal, or a
// number that is no int, goes to the real call.
PyObject* refusedOwnSignal(PyObject* self, PyObject* args, PyObject* kwargs) {
  const Hook h(self);
  PyObject* given = CallArgs(args, kwargs).get(0, "signalnum");
  if (given && PyIndex_Check(given)) {
    PyObject* number = PyNumber_Index(given);
    if (!number) return nullptr;
    int overflow = 0;
    const long sig = PyLong_AsLongAndOverflow(number, &overflow);
    Py_DECREF(number);
    if (sig == -1 && PyErr_Occurred()) return nullptr;
    const char* why = overflow == 0 ? keptSignalReason(sig) : nullptr;
    const char* call = why ? PyUnicode_AsUTF8(h.call) : nullptr;
    if (why && !call) return nullptr;
    if (why)
      return PyErr_Format(PyExc_ValueError, "%s: %s(%s) is refused: %s", h.files->algoName().c_str(), call,
                          sigtable::name(int(sig)), why);
  }
  return PyObject_Call(h.real, args, kwargs);
}

// _tracemalloc.start, which tracemalloc.start calls: in Python 3.11 its hook
// of the raw allocator takes the interpreter lock through the thread state
// a thread has in the first interpreter, which the driver's main thread
// holds while it runs a script in a sub-interpreter: the run would wait
// for ever at its next allocation there. Refused, as PYTHONTRACEMALLOC is
// said to be ignored, with the error Python gives where it cannot start.
PyObject* refusedTracemalloc(PyObject* self, PyObject*, PyObject*) {
  const Hook h(self);
  const char* call = PyUnicode_AsUTF8(h.call);
  if (!call) return nullptr;
  return PyErr_Format(PyExc_RuntimeError,
                      "%s: %s() is refused: tracemalloc cannot trace a script's sub-interpreter, and would hang "
                      "the run",
                      h.files->algoName().c_str(), call);
}

PyMethodDef kPtyFork = QV_HOOK("fork", refusedFork);
PyMethodDef kTracemalloc = QV_HOOK("start", refusedTracemalloc);
PyMethodDef kOwnSignal = QV_HOOK("signal", refusedOwnSignal);
PyMethodDef kForkExec = QV_HOOK("fork_exec", execWithStopSignals);

}  // namespace

const char* keptSignalReason(long sig) {
  if (sig <= 0 || sig >= NSIG) return nullptr;
  if (crash_signal_name(int(sig))) return "the run ends by a crash signal itself, with every argument put back";
  return sig == sigtable::park_signal() ? "the run holds its other threads by that signal at a crash" : nullptr;
}

bool installOver(const char* module, const char* attr, const char* call, PyMethodDef* def, bool real,
                 PyObject* names, PyObject* owner) {
  PyObject* m = PyImport_ImportModule(module);
  if (!m) {
    PyErr_Clear();
    return true;
  }
  PyObject* fn = real ? PyObject_GetAttrString(m, attr) : Py_NewRef(Py_None);
  PyObject* name = fn ? PyUnicode_FromString(call) : nullptr;
  PyObject* self = name ? PyTuple_Pack(4, fn, names, owner, name) : nullptr;
  PyObject* hook = self ? PyCFunction_New(def, self) : nullptr;
  const bool ok = hook && PyObject_SetAttrString(m, attr, hook) == 0;
  Py_XDECREF(hook);
  Py_XDECREF(self);
  Py_XDECREF(name);
  Py_XDECREF(fn);
  Py_DECREF(m);
  return ok;
}

// os.fork, os.forkpty, posix.fork, posix.forkpty and pty.fork, so also the
// os.spawn* family (which forks through os.fork), pty.spawn and
// multiprocessing's fork start method: the child of an interpreter
// embedded with sub-interpreters dies in Python's own after-fork step
// before any of the script's code runs, so the call is refused in the
// parent instead, naming the call the script made.
PyObject* refusedFork(PyObject* self, PyObject*, PyObject*) {
  const Hook h(self);
  const char* call = PyUnicode_AsUTF8(h.call);
  if (!call) return nullptr;
  bool pool = false;
  const std::string caller = forkCaller(call, &pool);
  if (pool)
    return PyErr_Format(PyExc_OSError,
                        "%s: multiprocessing's fork start method is refused: a forked child of the driver's "
                        "embedded interpreter cannot run; use the spawn start method "
                        "(multiprocessing.get_context(\"spawn\"))",
                        h.files->algoName().c_str());
  return PyErr_Format(PyExc_OSError,
                      "%s: %s() is refused: a forked child of the driver's embedded interpreter cannot run; "
                      "start programs with subprocess or os.posix_spawn",
                      h.files->algoName().c_str(), caller.c_str());
}

// os.chdir, os.fchdir and os.chroot (posix's too): the process's working
// folder is every algorithm's, and a relative name any of them opens, a
// script's argument among them, would change its meaning under the others.
// A program the script starts takes its own folder with subprocess's cwd=.
PyObject* refusedChdir(PyObject* self, PyObject*, PyObject*) {
  const Hook h(self);
  const char* call = PyUnicode_AsUTF8(h.call);
  if (!call) return nullptr;
  return PyErr_Format(PyExc_OSError,
                      "%s: %s() is refused: the run's algorithms share one working folder; give subprocess a cwd= or "
                      "use full names",
                      h.files->algoName().c_str(), call);
}

// os.posix_spawn and os.posix_spawnp: the real call, with SIGPIPE and
// SIGXFSZ added to the signals the child sets to their default (setsigdef),
// and no signal blocked in the child unless the script gives a setsigmask.
PyObject* spawnWithDefaults(PyObject* self, PyObject* args, PyObject* kwargs) {
  const Hook h(self);
  // The child may make, remove or rename folders.
  foldersChanged();
  CallArgs call(args, kwargs);
  // Everything made ready first (CreationHold): os.environ's keys and
  // values, path-likes, integers by their __index__, iterables of signals.
  if (!readyArg(call, 0, "path", ready) || !readyArg(call, 1, "argv", readyList) ||
      !readyArg(call, 2, "env", readyEnv))
    return nullptr;
  using Convert = PyObject* (*)(PyObject*);
  const std::pair<const char*, Convert> keywords[] = {
      {"file_actions", readyActions}, {"setpgroup", ready}, {"resetids", ready}, {"setsid", ready},
      {"scheduler", readyScheduler}};
  for (const auto& [key, convert] : keywords)
    if (!readyArg(call, PY_SSIZE_T_MAX, key, convert)) return nullptr;
  PyObject* mask = call.get(-1, "setsigmask");
  // An empty set given sets the child's mask (the default leaves it).
  if (!call.set(PY_SSIZE_T_MAX, "setsigmask", !mask || mask == Py_None ? PyTuple_New(0) : readyTuple(mask)))
    return nullptr;
  PyObject* given = call.get(-1, "setsigdef");
  PyObject* list = given && given != Py_None ? readyItems(given, false) : PyList_New(0);
  if (list && !PyList_Check(list)) {
    Py_DECREF(list);
    return PyErr_Format(PyExc_TypeError, "'%.200s' object is not iterable", Py_TYPE(given)->tp_name);
  }
  if (!list) return nullptr;
  const sigset_t defaults = child_defaults();
  for (int sig = 1; sig < NSIG; sig++) {
    if (sigismember(&defaults, sig) != 1) continue;
    PyObject* n = PyLong_FromLong(sig);
    const bool ok = n && PyList_Append(list, n) == 0;
    Py_XDECREF(n);
    if (!ok) {
      Py_DECREF(list);
      return nullptr;
    }
  }
  PyObject* signals = PyList_AsTuple(list);
  Py_DECREF(list);
  // setsigdef is keyword-only: a position past any given puts it there.
  if (!call.set(PY_SSIZE_T_MAX, "setsigdef", signals)) return nullptr;
  const CreationHold hold(*h.files);
  if (!hold) return nullptr;
  return enterChild(call.call(h.real));
}

// os.system: what the C library's system() does (sh -c COMMAND, waited
// for, its wait status returned), with SIGPIPE and SIGXFSZ at their default
// actions in the shell and no signal blocked, as for posix_spawn.
PyObject* systemWithDefaults(PyObject* self, PyObject* args, PyObject* kwargs) {
  const Hook h(self);
  // The child may make, remove or rename folders, while it runs and until
  // the call returns (os.system waits for it).
  const FoldersChange changing;
  const CallArgs call(args, kwargs);
  PyObject* command = call.get(0, "command");
  if (!command) return PyErr_Format(PyExc_TypeError, "system() missing required argument 'command'");
  PyObject* bytes = nullptr;
  if (!PyUnicode_FSConverter(command, &bytes)) return nullptr;
  const std::string text(PyBytes_AS_STRING(bytes), size_t(PyBytes_GET_SIZE(bytes)));
  Py_DECREF(bytes);
  if (PySys_Audit("os.system", "(O)", command) < 0) return nullptr;
  posix_spawnattr_t attr;
  int rc = posix_spawnattr_init(&attr);
  if (rc != 0) {
    errno = rc;
    return PyErr_SetFromErrno(PyExc_OSError);
  }
  const sigset_t defaults = child_defaults();
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  const char* argv[] = {"sh", "-c", text.c_str(), nullptr};
  int status = 0;
  bool entered = true;
  Py_BEGIN_ALLOW_THREADS
  pid_t pid = 0;
  {
    // A run's child while it runs (enterChild).
    const cleanup::Creating hold;
    rc = posix_spawn(&pid, "/bin/sh", nullptr, &attr, const_cast<char* const*>(argv), environ);
    try {
      if (rc == 0) cleanup::add_child(pid);
    } catch (const std::bad_alloc&) {
      entered = false;
    }
  }
  if (rc != 0) {
    status = 127 << 8;  // as system() says a shell that could not start
  } else {
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    cleanup::child_reaped(pid);
  }
  Py_END_ALLOW_THREADS
  posix_spawnattr_destroy(&attr);
  if (!entered) return PyErr_NoMemory();
  return PyLong_FromLong(status);
}

// os._exit, posix._exit, os.abort and the exec family (os.execv, execve,
// execl, execle, execlp, execlpe, execvp, execvpe; posix.execv and execve):
// in the driver's process they would end the run with none of its outputs
// in place and its temporaries left (and _exit or an exec of /bin/true with
// a status that says success). There they raise SystemExit instead, which
// no "except Exception" catches, and the run fails whatever the script does
// next. A child made by a fork the hooks do not see (the C library's, through
// ctypes) exits or execs as usual.
PyObject* guardedExit(PyObject* self, PyObject* args, PyObject* kwargs) {
  const Hook h(self);
  if (getpid() != driver_process()) return PyObject_Call(h.real, args, kwargs);
  const char* call = PyUnicode_AsUTF8(h.call);
  if (!call) return nullptr;
  std::string spelled = std::string(call) + "(";
  PyObject* first = CallArgs(args, kwargs).get(0, "path");
  if (first) {
    PyObject* repr = PyObject_Repr(first);
    const char* text = repr ? PyUnicode_AsUTF8(repr) : nullptr;
    if (text) spelled += text;
    Py_XDECREF(repr);
    PyErr_Clear();
  }
  spelled += ")";
  h.files->fail(exitLine(spelled, t_method), false);
  PyErr_SetObject(PyExc_SystemExit, first && PyLong_Check(first) ? first : Py_None);
  return nullptr;
}

bool installProcessHooks(PyObject* names, PyObject* owner) {
  // pty.fork is refused as os.fork is, before it opens a terminal pair for
  // the fork that would follow (it takes os.forkpty's refusal for a missing
  // call); _posixsubprocess.fork_exec's children start with the stop
  // signals unblocked (execWithStopSignals); _signal.signal, which
  // signal.signal calls when it is called, keeps the run's own signals
  // (refusedOwnSignal); _tracemalloc.start, which tracemalloc binds at its
  // import, is refused (refusedTracemalloc).
  return installOver("pty", "fork", "pty.fork", &kPtyFork, false, names, owner) &&
         installOver("_tracemalloc", "start", "tracemalloc.start", &kTracemalloc, false, names, owner) &&
         installOver("_posixsubprocess", "fork_exec", "_posixsubprocess.fork_exec", &kForkExec, true, names, owner) &&
         installOver("_signal", "signal", "signal.signal", &kOwnSignal, true, names, owner);
}

CreationHold::CreationHold(const ScriptFiles& files) : files_(files) {
  PyThreadState* state = PyEval_SaveThread();
  hold_.emplace();
  bool taken = false;
  {
    const std::lock_guard<std::mutex> lock(g_holds);
    if (!files.ended()) {
      try {
        ++holdsTaken()[&files];
        taken = true;
      } catch (const std::bad_alloc&) {
      }
    }
  }
  if (!taken) hold_.reset();
  PyEval_RestoreThread(state);
  if (taken) return;
  if (files.ended()) refuseEnded(files);
  else PyErr_NoMemory();
}

CreationHold::~CreationHold() {
  if (!hold_) return;
  hold_.reset();
  const std::lock_guard<std::mutex> lock(g_holds);
  const auto it = holdsTaken().find(&files_);
  if (--it->second > 0) return;
  holdsTaken().erase(it);
  g_holdsLeft.notify_all();
}

void endCreationHolds(const ScriptFiles& files) {
  Py_BEGIN_ALLOW_THREADS
  {
    std::unique_lock<std::mutex> lock(g_holds);
    g_holdsLeft.wait(lock, [&files] { return holdsTaken().count(&files) == 0; });
  }
  Py_END_ALLOW_THREADS
}

InMethod::InMethod(const char* method) : previous_(t_method) { t_method = method; }
InMethod::~InMethod() { t_method = previous_; }

std::string exitLine(const std::string& call, const char* method) {
  if (!method) return "the script called " + call + " in a thread it started; return instead";
  if (std::strcmp(method, kModuleLevel) == 0)
    return "the script called " + call + " at module level; a script the driver loads must not exit";
  return "the script called " + call + " in " + method + "(); return instead";
}


}  // namespace pyscript
