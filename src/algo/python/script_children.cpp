#include "algo/python/script_children.h"

#include <sys/types.h>

#include <new>

#include "algo/python/script_folders.h"
#include "base/cleanup_registry.h"

namespace pyscript {

PyObject* enterChild(PyObject* pid) {
  if (!pid) return nullptr;
  const long n = PyLong_AsLong(pid);
  if (n == -1 && PyErr_Occurred()) {
    Py_DECREF(pid);
    return nullptr;
  }
  try {
    cleanup::add_child(pid_t(n));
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
    if (pid > 0) cleanup::child_reaped(pid_t(pid));
  }
  return out;
}

}  // namespace pyscript
