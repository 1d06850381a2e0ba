#include "algo/python/script_children.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>
#include <vector>

#include "algo/python/script_folders.h"
#include "output/child_reaper.h"
#include "output/cleanup_registry.h"

namespace pyscript {
namespace {

// The children entered and not yet reaped by a script's wait. Its lock is
// taken with or without the interpreter lock, and nothing inside it.
std::mutex g_running_lock;
std::unordered_set<pid_t> g_running;

// Child `pid` is reaped, by a wait of the script's or one it never saw: no
// longer the run's to end, nor the script's to wait for.
void leftRunning(pid_t pid) {
  cleanup::child_reaped(pid);
  std::lock_guard<std::mutex> hold(g_running_lock);
  g_running.erase(pid);
}

enum class Call { kWait, kWaitpid, kWait3, kWait4, kWaitid, kOther };

// The hook's call, by its name (the last item of `self`): "os.waitpid" is
// posix.waitpid too.
Call callOf(PyObject* self) {
  const char* name = PyUnicode_AsUTF8(PyTuple_GET_ITEM(self, 3));
  if (!name) {
    PyErr_Clear();
    return Call::kOther;
  }
  const char* dot = std::strrchr(name, '.');
  const char* fn = dot ? dot + 1 : name;
  if (std::strcmp(fn, "wait") == 0) return Call::kWait;
  if (std::strcmp(fn, "waitpid") == 0) return Call::kWaitpid;
  if (std::strcmp(fn, "wait3") == 0) return Call::kWait3;
  if (std::strcmp(fn, "wait4") == 0) return Call::kWait4;
  if (std::strcmp(fn, "waitid") == 0) return Call::kWaitid;
  return Call::kOther;
}

// What a wait asks for, its arguments read as the real call reads them.
struct Asked {
  Call call = Call::kOther;
  // Any of the script's own children (those of process group `group` when
  // it is not 0), else child `pid` (waitid: P_PID).
  bool any = false;
  pid_t pid = 0;
  pid_t group = 0;
  int options = 0;
  // Whether an exit is asked for, and a child reported left unreaped
  // (waitid's options are the kernel's own: WEXITED, WNOWAIT or not).
  bool exits = true;
  bool nowait = false;
};

// False (no error set) for arguments the real call must refuse: it raises
// what Python raises for them.
bool readAsked(Call call, PyObject* args, PyObject* kwargs, Asked* a) {
  a->call = call;
  const bool keywords = kwargs && PyDict_GET_SIZE(kwargs) > 0;
  int pid = -1, idtype = P_ALL;
  bool ok = false;
  switch (call) {
    case Call::kWait:
      ok = !keywords && PyTuple_GET_SIZE(args) == 0;
      break;
    case Call::kWaitpid:
      ok = !keywords && PyArg_ParseTuple(args, "ii:waitpid", &pid, &a->options);
      break;
    case Call::kWait3: {
      static const char* kNames[] = {"options", nullptr};
      ok = PyArg_ParseTupleAndKeywords(args, kwargs, "i:wait3", const_cast<char**>(kNames), &a->options);
      break;
    }
    case Call::kWait4: {
      static const char* kNames[] = {"pid", "options", nullptr};
      ok = PyArg_ParseTupleAndKeywords(args, kwargs, "ii:wait4", const_cast<char**>(kNames), &pid, &a->options);
      break;
    }
    case Call::kWaitid:
      ok = !keywords && PyArg_ParseTuple(args, "iii:waitid", &idtype, &pid, &a->options);
      break;
    case Call::kOther:
      break;
  }
  if (!ok) {
    PyErr_Clear();
    return false;
  }
  if (call == Call::kWaitid) {
    a->exits = (a->options & WEXITED) != 0;
    a->nowait = (a->options & WNOWAIT) != 0;
    // P_PID, and P_PIDFD, whose descriptor names one process: the real
    // call's (an idtype the kernel does not know too, which it refuses).
    if (idtype != P_ALL && idtype != P_PGID) {
      a->pid = idtype == P_PID ? pid : 0;
      return true;
    }
    a->any = true;
    a->group = idtype == P_PGID ? (pid == 0 ? getpgrp() : pid) : 0;
    return true;
  }
  if (call == Call::kWait || call == Call::kWait3) pid = -1;
  if (pid > 0) {
    a->pid = pid;
    return true;
  }
  a->any = true;
  a->group = pid == -1 ? 0 : pid == 0 ? getpgrp() : -pid;
  return true;
}

// resource.struct_rusage of `ru`, as os.wait3 and os.wait4 give it.
PyObject* usageObject(const struct rusage& ru) {
  PyObject* resource = PyImport_ImportModule("resource");
  PyObject* type = resource ? PyObject_GetAttrString(resource, "struct_rusage") : nullptr;
  Py_XDECREF(resource);
  if (!type) return nullptr;
  const auto seconds = [](const struct timeval& t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; };
  PyObject* fields = Py_BuildValue("((ddllllllllllllll))", seconds(ru.ru_utime), seconds(ru.ru_stime), ru.ru_maxrss,
                                   ru.ru_ixrss, ru.ru_idrss, ru.ru_isrss, ru.ru_minflt, ru.ru_majflt, ru.ru_nswap,
                                   ru.ru_inblock, ru.ru_oublock, ru.ru_msgsnd, ru.ru_msgrcv, ru.ru_nsignals,
                                   ru.ru_nvcsw, ru.ru_nivcsw);
  PyObject* out = fields ? PyObject_CallObject(type, fields) : nullptr;
  Py_XDECREF(fields);
  Py_DECREF(type);
  return out;
}

// os.waitid_result of `info` (None for no child reported), as os.waitid
// gives it.
PyObject* waitidObject(const siginfo_t& info) {
  if (info.si_pid == 0) Py_RETURN_NONE;
  PyObject* posix = PyImport_ImportModule("posix");
  PyObject* type = posix ? PyObject_GetAttrString(posix, "waitid_result") : nullptr;
  Py_XDECREF(posix);
  if (!type) return nullptr;
  PyObject* uid = info.si_uid == uid_t(-1) ? PyLong_FromLong(-1) : PyLong_FromUnsignedLong(info.si_uid);
  PyObject* fields = uid ? Py_BuildValue("((iNiii))", int(info.si_pid), uid, info.si_signo, info.si_status,
                                         info.si_code)
                         : nullptr;
  PyObject* out = fields ? PyObject_CallObject(type, fields) : nullptr;
  Py_XDECREF(fields);
  Py_DECREF(type);
  return out;
}

// What call `call` returns for child `pid` reported with wait status
// `status` and resource use `ru` (the calls but waitid).
PyObject* waitObject(Call call, pid_t pid, int status, const struct rusage& ru) {
  if (call != Call::kWait3 && call != Call::kWait4) return Py_BuildValue("(ii)", int(pid), status);
  PyObject* usage = usageObject(ru);
  return usage ? Py_BuildValue("(iiN)", int(pid), status, usage) : nullptr;
}

// True when a report of `call` with wait status `status` or `info` is an
// end: the child is reaped (not when it stopped or went on, nor with
// WNOWAIT).
bool reaped(const Asked& a, int status, const siginfo_t& info) {
  if (a.call != Call::kWaitid) return WIFEXITED(status) || WIFSIGNALED(status);
  return !a.nowait && (info.si_code == CLD_EXITED || info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED);
}

// A wait for child `pid` that the kernel answered with ECHILD: what the
// reaper reaped there, when it did, as if this wait had reaped it (a child
// the script forked through C and waits for once the reaper has been
// there); else null with the error left.
PyObject* reapedBefore(const Asked& a) {
  if (a.pid <= 0 || !a.exits || !PyErr_ExceptionMatches(PyExc_ChildProcessError)) return nullptr;
  reaper::Reaped r;
  if (!reaper::take(a.pid, a.nowait, &r)) return nullptr;
  PyErr_Clear();
  if (a.call != Call::kWaitid) return waitObject(a.call, a.pid, r.wait_status(), r.usage);
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  info.si_pid = a.pid;
  info.si_uid = r.uid;
  info.si_signo = SIGCHLD;
  info.si_status = r.status;
  info.si_code = r.code;
  return waitidObject(info);
}

// The script's own children still running or unreaped, of process group
// `group` when it is not 0.
std::vector<pid_t> ownChildren(pid_t group) {
  std::vector<pid_t> own;
  std::lock_guard<std::mutex> hold(g_running_lock);
  own.reserve(g_running.size());
  for (const pid_t pid : g_running)
    if (group == 0 || getpgid(pid) == group) own.push_back(pid);
  return own;
}

// The waits for any child (os.wait, waitpid(-1), wait3, wait4(-1),
// waitid(P_ALL), and those of a process group): of the script's own
// children only. The driver is the subreaper of every process under it,
// so the kernel's wait for any child would also take an orphan, which
// plain Python never sees (its orphans are init's), or a command another
// algorithm of the run waits for. Each own child is asked in turn, without
// waiting; when none is ready and the call may block, the next change of
// the children's states is waited for, the interpreter lock let go.
PyObject* ownWait(const Asked& a) {
  for (;;) {
    const uint64_t seen = reaper::changes();
    const std::vector<pid_t> own = ownChildren(a.group);
    size_t left = 0;
    for (const pid_t pid : own) {
      siginfo_t info;
      std::memset(&info, 0, sizeof info);
      struct rusage ru;
      std::memset(&ru, 0, sizeof ru);
      int status = 0;
      const int rc = a.call == Call::kWaitid ? waitid(P_PID, id_t(pid), &info, a.options | WNOHANG)
                                             : wait4(pid, &status, a.options | WNOHANG, &ru);
      if (rc < 0 && errno == ECHILD) {
        // Reaped by a wait the hooks do not see (the C library's).
        leftRunning(pid);
        continue;
      }
      if (rc < 0) return PyErr_SetFromErrno(PyExc_OSError);
      // Nothing to report yet (waitid says so by no pid, wait4 by 0).
      if (a.call == Call::kWaitid ? info.si_pid == 0 : rc == 0) {
        left++;
        continue;
      }
      if (reaped(a, status, info)) leftRunning(pid);
      return a.call == Call::kWaitid ? waitidObject(info) : waitObject(a.call, pid, status, ru);
    }
    if (left > 0) {
      // Some left, none ready: as the kernel answers then.
      if (a.options & WNOHANG) {
        if (a.call == Call::kWaitid) Py_RETURN_NONE;
        const struct rusage zero = {};
        return waitObject(a.call, 0, 0, zero);
      }
      Py_BEGIN_ALLOW_THREADS
      reaper::await_change(seen);
      Py_END_ALLOW_THREADS
      continue;
    }
    // None of its own: what the kernel says of options like these for a
    // process that is no child (this one), EINVAL for options it refuses,
    // else ECHILD.
    siginfo_t info;
    const int rc = a.call == Call::kWaitid ? waitid(P_PID, id_t(getpid()), &info, a.options | WNOHANG)
                                           : waitpid(getpid(), nullptr, a.options | WNOHANG);
    if (rc == 0) errno = ECHILD;
    return PyErr_SetFromErrno(PyExc_OSError);
  }
}

}  // namespace

bool childrenRunning() {
  std::lock_guard<std::mutex> hold(g_running_lock);
  return !g_running.empty();
}

PyObject* enterChild(PyObject* pid) {
  if (!pid) return nullptr;
  const long n = PyLong_AsLong(pid);
  if (n == -1 && PyErr_Occurred()) {
    Py_DECREF(pid);
    return nullptr;
  }
  try {
    cleanup::add_child(pid_t(n));
    std::lock_guard<std::mutex> hold(g_running_lock);
    g_running.insert(pid_t(n));
  } catch (const std::bad_alloc&) {
    Py_DECREF(pid);
    return PyErr_NoMemory();
  }
  return pid;
}

PyObject* reapingWait(PyObject* self, PyObject* args, PyObject* kwargs) {
  Asked a;
  const bool read = readAsked(callOf(self), args, kwargs, &a);
  PyObject* out = nullptr;
  if (read && a.any) {
    out = ownWait(a);
  } else if (!read) {
    out = PyObject_Call(PyTuple_GET_ITEM(self, 0), args, kwargs);
  } else {
    out = PyObject_Call(PyTuple_GET_ITEM(self, 0), args, kwargs);
    if (!out) out = reapedBefore(a);
    // The child it reaped leaves the run's children (a tuple: waitid's
    // result is one too, its pid first and its code fifth).
    const Py_ssize_t items = a.call == Call::kWaitid ? 5 : 2;
    if (out && PyTuple_Check(out) && PyTuple_GET_SIZE(out) >= items && PyLong_Check(PyTuple_GET_ITEM(out, 0))) {
      const long pid = PyLong_AsLong(PyTuple_GET_ITEM(out, 0));
      int status = 0;
      siginfo_t info;
      std::memset(&info, 0, sizeof info);
      if (a.call == Call::kWaitid) {
        info.si_code = int(PyLong_AsLong(PyTuple_GET_ITEM(out, 4)));
      } else {
        status = int(PyLong_AsLong(PyTuple_GET_ITEM(out, 1)));
      }
      PyErr_Clear();
      if (pid > 0 && reaped(a, status, info)) leftRunning(pid_t(pid));
    }
  }
  // The child may have made, removed or renamed folders.
  foldersChanged();
  return out;
}

}  // namespace pyscript
