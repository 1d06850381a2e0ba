#include "algo/python/script_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "algo/python/shutil_finder_py.h"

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

// shutil.copymode and shutil.copystat onto a stream argument: nothing. A
// stream has no mode, times or attributes of its own to take (the calls
// that would set them on it are refused), so shutil.copy, copy2 and move
// onto one are writes. Anything else is the real call.
PyObject* streamKeepsItsOwn(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* dst = PyTuple_GET_SIZE(args) > 1 ? PyTuple_GET_ITEM(args, 1)
                  : kwargs                   ? PyDict_GetItemString(kwargs, "dst")
                                             : nullptr;
  if (dst && !streamArgumentNamed(*hookFiles(self), PyTuple_GET_ITEM(self, 1), dst).empty()) Py_RETURN_NONE;
  return PyObject_Call(PyTuple_GET_ITEM(self, 0), args, kwargs);
}

// Each hook: its attribute, its method table entry (kept for the
// interpreters' lifetime), the call's name as the script writes it.
struct StreamHook {
  const char* attr;
  PyMethodDef def;
  const char* call;
};
StreamHook kFcntlHooks[] = {
    {"fcntl", QV_HOOK("fcntl", appendKept), "fcntl.fcntl"},
};
StreamHook kShutilHooks[] = {
    {"copymode", QV_HOOK("copymode", streamKeepsItsOwn), "shutil.copymode"},
    {"copystat", QV_HOOK("copystat", streamKeepsItsOwn), "shutil.copystat"},
};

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

// shutil once the script imports it (`self`: the arguments' names and the
// ScriptFiles capsule).
PyObject* hookShutil(PyObject* self, PyObject* module) {
  if (!installOn(module, kShutilHooks, PyTuple_GET_ITEM(self, 0), PyTuple_GET_ITEM(self, 1))) return nullptr;
  Py_RETURN_NONE;
}
PyMethodDef kHookShutil = {"_hook", hookShutil, METH_O, nullptr};

// shutil is hooked when the script imports it (shutil_finder.py).
constexpr const char* kShutilFinder = py::shutil_finder;

}  // namespace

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

PyObject* appendingSendfile(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* real = PyTuple_GET_ITEM(self, 0);
  static const char* kWords[] = {"out_fd", "in_fd", "offset", "count", nullptr};
  int out = -1, in = -1;
  PyObject* offset = nullptr;
  Py_ssize_t count = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "iiOn:sendfile", const_cast<char**>(kWords), &out, &in, &offset,
                                   &count)) {
    PyErr_Clear();
    return PyObject_Call(real, args, kwargs);
  }
  const int flags = fcntl(out, F_GETFL);
  if (flags < 0 || !(flags & O_APPEND) || count < 0 ||
      streamOfDescriptor(*hookFiles(self), PyTuple_GET_ITEM(self, 1), out).empty())
    return PyObject_Call(real, args, kwargs);
  // With an offset the input's position stays; without one it is read
  // from its position, which moves past what was written.
  const bool moves = offset == Py_None;
  const off_t at = moves ? lseek(in, 0, SEEK_CUR) : off_t(PyLong_AsLongLong(offset));
  if (at < 0) {  // not a file to read at a position: what the real call says
    PyErr_Clear();
    return PyObject_Call(real, args, kwargs);
  }
  std::vector<char> buffer(size_t(std::min<Py_ssize_t>(count, Py_ssize_t(1) << 20)));
  ssize_t got = 0, written = 0;
  int err = 0;
  Py_BEGIN_ALLOW_THREADS
  got = buffer.empty() ? 0 : pread(in, buffer.data(), buffer.size(), at);
  if (got < 0) err = errno;
  while (got > 0 && written < got) {
    const ssize_t n = write(out, buffer.data() + written, size_t(got - written));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    written += n;
  }
  if (moves && written > 0) lseek(in, at + written, SEEK_SET);
  Py_END_ALLOW_THREADS
  if (written == 0 && err != 0) {
    errno = err;
    return PyErr_SetFromErrno(PyExc_OSError);
  }
  return PyLong_FromSsize_t(written);
}

bool installStreamHooks(PyObject* names, PyObject* owner) {
  PyObject* fcntlModule = PyImport_ImportModule("fcntl");
  if (!fcntlModule) {  // not on every system: nothing to guard there
    PyErr_Clear();
  } else {
    const bool ok = installOn(fcntlModule, kFcntlHooks, names, owner);
    Py_DECREF(fcntlModule);
    if (!ok) return false;
  }
  PyObject* self = PyTuple_Pack(2, names, owner);
  PyObject* hook = self ? PyCFunction_New(&kHookShutil, self) : nullptr;
  const bool ok = hook && runWith(kShutilFinder, "_hook", hook);
  Py_XDECREF(hook);
  Py_XDECREF(self);
  return ok;
}

}  // namespace pyscript
