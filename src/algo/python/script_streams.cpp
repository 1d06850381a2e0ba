#include "algo/python/script_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace pyscript {
namespace {

ScriptFiles* filesIn(PyObject* capsule) { return static_cast<ScriptFiles*>(PyCapsule_GetPointer(capsule, nullptr)); }

// The stream argument whose file the descriptor `fd` has, or empty.
std::string streamOfDescriptor(const ScriptFiles& files, PyObject* names, int fd) {
  PyObject* number = PyLong_FromLong(fd);
  const std::string arg = number ? streamArgumentOfFd(files, names, number) : std::string();
  Py_XDECREF(number);
  PyErr_Clear();
  return arg;
}

// truncate() of a stream argument's file object, whatever its arguments:
// `self` is (the ScriptFiles capsule, the argument).
PyObject* refusedTruncate(PyObject* self, PyObject*, PyObject*) {
  const char* arg = PyUnicode_AsUTF8(PyTuple_GET_ITEM(self, 1));
  return arg ? refuseStreamArgument(*filesIn(PyTuple_GET_ITEM(self, 0)), arg) : nullptr;
}
PyMethodDef kRefusedTruncate = {"truncate", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(refusedTruncate)),
                                METH_VARARGS | METH_KEYWORDS, nullptr};

// The layer under file object `layer` that its truncate() calls (a text
// file's buffer, a buffered file's raw file), or null.
PyObject* layerUnder(PyObject* layer) {
  for (const char* attr : {"buffer", "raw"}) {
    if (!PyObject_HasAttrString(layer, attr)) continue;
    PyObject* under = PyObject_GetAttrString(layer, attr);
    if (!under) PyErr_Clear();
    return under;
  }
  return nullptr;
}

// fcntl.fcntl: F_SETFL without O_APPEND on a descriptor whose file is a
// stream argument's and appends is refused: the flag belongs to the open
// file the shell made and shares (a ">>" log), and writes without it would
// land over what the file held. Anything else is the real call.
PyObject* appendKept(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* real = PyTuple_GET_ITEM(self, 0);
  const Py_ssize_t n = PyTuple_GET_SIZE(args);
  if (kwargs || n < 2 || n > 3) return PyObject_Call(real, args, kwargs);
  PyObject* cmd = PyTuple_GET_ITEM(args, 1);
  PyObject* flags = n == 3 ? PyTuple_GET_ITEM(args, 2) : nullptr;
  if (!PyLong_Check(cmd) || PyLong_AsLong(cmd) != F_SETFL || (flags && !PyLong_Check(flags))) {
    PyErr_Clear();
    return PyObject_Call(real, args, kwargs);
  }
  const long wanted = flags ? PyLong_AsLong(flags) : 0;
  const int fd = PyErr_Occurred() ? -1 : PyObject_AsFileDescriptor(PyTuple_GET_ITEM(args, 0));
  const int now = fd >= 0 ? fcntl(fd, F_GETFL) : -1;
  PyErr_Clear();
  if (now >= 0 && (now & O_APPEND) && !(wanted & O_APPEND)) {
    const ScriptFiles& files = *hookFiles(self);
    const std::string arg = streamOfDescriptor(files, PyTuple_GET_ITEM(self, 1), fd);
    if (!arg.empty()) return refuseStreamArgument(files, arg);
  }
  return PyObject_Call(real, args, kwargs);
}

#define QV_STREAM_HOOK(name, fn)                                                          \
  {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(untilEnded<fn>)), \
   METH_VARARGS | METH_KEYWORDS, nullptr}
// Each hook: its attribute, its method table entry (kept for the
// interpreters' lifetime), the call's name as the script writes it.
struct StreamHook {
  const char* attr;
  PyMethodDef def;
  const char* call;
};
StreamHook kFcntlHooks[] = {
    {"fcntl", QV_STREAM_HOOK("fcntl", appendKept), "fcntl.fcntl"},
};
#undef QV_STREAM_HOOK

// Puts each of `hooks` over the real call of `module`.
template <size_t N>
bool installOn(PyObject* module, StreamHook (&hooks)[N], PyObject* names, PyObject* owner) {
  for (StreamHook& spot : hooks) {
    PyObject* real = PyObject_GetAttrString(module, spot.attr);
    PyObject* call = real ? PyUnicode_FromString(spot.call) : nullptr;
    PyObject* self = call ? PyTuple_Pack(4, real, names, owner, call) : nullptr;
    PyObject* fn = self ? PyCFunction_New(&spot.def, self) : nullptr;
    const bool ok = fn && PyObject_SetAttrString(module, spot.attr, fn) == 0;
    Py_XDECREF(fn);
    Py_XDECREF(self);
    Py_XDECREF(call);
    Py_XDECREF(real);
    if (!ok) return false;
  }
  return true;
}

}  // namespace

PyObject* refuseEnded(const ScriptFiles& files) {
  return PyErr_Format(PyExc_OSError,
                      "%s: the script's segment has ended: a thread it left running can no longer open, change or "
                      "start anything",
                      files.algoName().c_str());
}

PyObject* guardStreamFile(const ScriptFiles& files, PyObject* names, PyObject* file) {
  if (!file) return nullptr;
  const int fd = PyObject_AsFileDescriptor(file);
  PyErr_Clear();
  const std::string arg = fd >= 0 ? streamOfDescriptor(files, names, fd) : std::string();
  if (arg.empty()) return file;
  PyObject* owner = PyCapsule_New(const_cast<ScriptFiles*>(&files), nullptr, nullptr);
  PyObject* name = owner ? PyUnicode_DecodeFSDefault(arg.c_str()) : nullptr;
  PyObject* self = name ? PyTuple_Pack(2, owner, name) : nullptr;
  PyObject* refuser = self ? PyCFunction_New(&kRefusedTruncate, self) : nullptr;
  Py_XDECREF(self);
  Py_XDECREF(name);
  Py_XDECREF(owner);
  // The C file classes call the truncate() of the layer under them by its
  // attribute, and each layer has a dict of its own: an attribute there
  // stands for the method, on the file the script holds and every layer it
  // can reach (a text file, its buffer, the buffer's raw file).
  bool ok = refuser != nullptr;
  PyObject* layer = file;
  Py_INCREF(layer);
  for (int depth = 0; ok && layer && depth < 3; depth++) {
    ok = PyObject_SetAttrString(layer, "truncate", refuser) == 0;
    PyObject* under = ok ? layerUnder(layer) : nullptr;
    Py_DECREF(layer);
    layer = under;
  }
  Py_XDECREF(layer);
  Py_XDECREF(refuser);
  if (ok) return file;
  Py_DECREF(file);
  return nullptr;
}

bool installStreamHooks(PyObject* names, PyObject* owner) {
  PyObject* fcntlModule = PyImport_ImportModule("fcntl");
  if (!fcntlModule) {  // not on every system: nothing to guard there
    PyErr_Clear();
    return true;
  }
  const bool ok = installOn(fcntlModule, kFcntlHooks, names, owner);
  Py_DECREF(fcntlModule);
  return ok;
}

}  // namespace pyscript
