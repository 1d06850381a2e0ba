#include "algo/python/script_children.h"

#include <sys/types.h>

#include <mutex>
#include <new>
#include <unordered_set>

#include "algo/python/script_folders.h"
#include "output/cleanup_registry.h"

namespace pyscript {
namespace {

// The children entered and not yet reaped by a script's wait. Its lock is
// taken with or without the interpreter lock, and nothing inside it.
std::mutex g_running_lock;
std::unordered_set<pid_t> g_running;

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
  PyObject* out = PyObject_Call(PyTuple_GET_ITEM(self, 0), args, kwargs);
  // The child may have made, removed or renamed folders.
  foldersChanged();
  if (out && PyTuple_Check(out) && PyTuple_GET_SIZE(out) > 0 && PyLong_Check(PyTuple_GET_ITEM(out, 0))) {
    const long pid = PyLong_AsLong(PyTuple_GET_ITEM(out, 0));
    if (pid > 0) {
      cleanup::child_reaped(pid_t(pid));
      std::lock_guard<std::mutex> hold(g_running_lock);
      g_running.erase(pid_t(pid));
    }
  }
  return out;
}

}  // namespace pyscript
