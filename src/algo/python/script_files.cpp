#include "algo/python/script_files.h"

#include <unistd.h>

#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <tuple>

#include "algo/algo.h"
#include "base/output_file.h"

namespace pyscript {
namespace {

thread_local const char* t_method = nullptr;
// The driver's process: set before any script runs, read only afterwards.
pid_t g_pid = 0;
// The run's files (DriverContext::files) grow at run time only by the
// scripts' claims; engines of several Python algorithms may claim at once.
std::mutex g_claims;

ScriptFiles* filesOf(PyObject* capsule) {
  return static_cast<ScriptFiles*>(PyCapsule_GetPointer(capsule, nullptr));
}

// A path as the script may spell it: "out/x.txt", "./out/x.txt",
// "out//x.txt" and pathlib's str() of any of them name one argument. ".."
// stays: through a link it is another folder.
std::string lexicalPath(const std::string& path) {
  if (path.empty()) return path;
  std::string out = path[0] == '/' ? "/" : "";
  size_t at = 0;
  while (at < path.size()) {
    size_t next = path.find('/', at);
    if (next == std::string::npos) next = path.size();
    const std::string part = path.substr(at, next - at);
    if (!part.empty() && part != ".") {
      if (!out.empty() && out.back() != '/') out += '/';
      out += part;
    }
    at = next + 1;
  }
  return out.empty() ? "." : out;
}

// The path an open() argument names, as a str; null (no error) for a
// descriptor or anything else that names no path.
PyObject* pathOf(PyObject* file) {
  if (!file || PyLong_Check(file)) return nullptr;
  PyObject* fs = PyOS_FSPath(file);  // str, bytes or an os.PathLike
  if (!fs) {
    PyErr_Clear();
    return nullptr;
  }
  if (PyBytes_Check(fs)) {
    PyObject* decoded = PyUnicode_DecodeFSDefault(PyBytes_AS_STRING(fs));
    Py_DECREF(fs);
    if (!decoded) PyErr_Clear();
    return decoded;
  }
  return fs;
}

// Calls the real open with `name` in place of the file argument.
PyObject* openAs(PyObject* realOpen, PyObject* args, PyObject* kwargs, const std::string& name,
                 const char* mode = nullptr) {
  PyObject* file = PyUnicode_DecodeFSDefault(name.c_str());
  if (!file) return nullptr;
  PyObject* copy = PyTuple_GetSlice(args, 0, PyTuple_GET_SIZE(args));
  PyObject* kw = kwargs ? PyDict_Copy(kwargs) : PyDict_New();
  PyObject* out = nullptr;
  bool ok = copy && kw;
  if (ok && PyTuple_GET_SIZE(copy) > 0) {
    PyObject* old = PyTuple_GET_ITEM(copy, 0);
    PyTuple_SET_ITEM(copy, 0, file);
    Py_DECREF(old);
    file = nullptr;
  } else if (ok) {
    ok = PyDict_SetItemString(kw, "file", file) == 0;
  }
  if (ok && mode) {
    PyObject* m = PyUnicode_FromString(mode);
    if (PyTuple_GET_SIZE(copy) > 1) {
      PyObject* old = PyTuple_GET_ITEM(copy, 1);
      PyTuple_SET_ITEM(copy, 1, m);
      Py_DECREF(old);
    } else {
      ok = m && PyDict_SetItemString(kw, "mode", m) == 0;
      Py_XDECREF(m);
    }
  }
  if (ok) out = PyObject_Call(realOpen, copy, kw);
  Py_XDECREF(file);
  Py_XDECREF(copy);
  Py_XDECREF(kw);
  return out;
}

// The argument of this script that `file` (an open() or os call's path
// argument) names, or empty: `names` maps each argument's lexical form to
// the argument. A descriptor names none.
std::string argumentNamed(PyObject* names, PyObject* file) {
  PyObject* spelled = pathOf(file);
  const char* utf8 = spelled ? PyUnicode_AsUTF8(spelled) : nullptr;
  if (!utf8) PyErr_Clear();
  PyObject* key = utf8 ? PyUnicode_FromString(lexicalPath(utf8).c_str()) : nullptr;
  Py_XDECREF(spelled);
  PyObject* arg = key ? PyDict_GetItemWithError(names, key) : nullptr;  // borrowed
  Py_XDECREF(key);
  const char* text = arg ? PyUnicode_AsUTF8(arg) : nullptr;
  if (!text) PyErr_Clear();
  return text ? text : std::string();
}

// A refusal's text for an OSError, without its last line end.
std::string oneMessage(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The script's own open() (builtins.open and io.open, so pathlib too): a
// path equal to one of the script's arguments opened to write, append or
// update is one of the run's outputs, claimed then like any other (a file
// another algorithm reads or writes is refused) and written under its
// temporary, put in place only when the run succeeds. From that first write
// on, every open of it by this script opens the temporary, reads included,
// so the script sees what it wrote. An append or update of an earlier file
// starts the temporary as a copy of it: the final file is then complete or
// untouched. `self` holds the interpreter's own open(), a dict from each
// argument's lexical form to the argument, and the ScriptFiles (a capsule).
PyObject* stagedOpen(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* realOpen = PyTuple_GET_ITEM(self, 0);
  PyObject* file = PyTuple_GET_SIZE(args) > 0 ? PyTuple_GET_ITEM(args, 0)
                                               : kwargs ? PyDict_GetItemString(kwargs, "file") : nullptr;
  PyObject* mode = PyTuple_GET_SIZE(args) > 1 ? PyTuple_GET_ITEM(args, 1)
                                               : kwargs ? PyDict_GetItemString(kwargs, "mode") : nullptr;
  const char* m = mode && PyUnicode_Check(mode) ? PyUnicode_AsUTF8(mode) : "r";
  if (!m) return nullptr;
  const std::string path = argumentNamed(PyTuple_GET_ITEM(self, 1), file);
  if (path.empty()) return PyObject_Call(realOpen, args, kwargs);
  ScriptFiles* files = filesOf(PyTuple_GET_ITEM(self, 2));
  const bool writes = std::strpbrk(m, "wxa+") != nullptr;
  const std::string own = files->ownName(path);
  // Written to already: the temporary is the file, for every mode.
  const std::string earlier = outputs::for_reading(own.empty() ? path : own);
  if (earlier != (own.empty() ? path : own) && (!own.empty() || !writes))
    return openAs(realOpen, args, kwargs, earlier);
  if (!writes) return PyObject_Call(realOpen, args, kwargs);
  const bool exists = access(path.c_str(), F_OK) == 0;
  // What the real open refuses is refused as it would be: an update of a
  // missing file, an exclusive creation of an existing one.
  if ((std::strchr(m, 'r') && !exists) || (std::strchr(m, 'x') && exists))
    return PyObject_Call(realOpen, args, kwargs);
  std::string name = own;
  if (name.empty()) {
    std::string error;
    bool conflict = false;
    name = files->claim(path, &error, &conflict);
    if (name.empty()) {
      // Another output's temporary or an input is never written over; the
      // run fails even when the script catches this.
      if (conflict) files->fail(error, true);
      return PyErr_Format(PyExc_OSError, "%s", oneMessage(error).c_str());
    }
  }
  const std::string temp = outputs::Output(name).for_writing(std::strpbrk(m, "ra") != nullptr);
  if (temp.empty()) return PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
  // The temporary exists already: an exclusive creation makes it anew.
  std::string tempMode = m;
  if (const size_t x = tempMode.find('x'); x != std::string::npos) tempMode[x] = 'w';
  return openAs(realOpen, args, kwargs, temp, tempMode.c_str());
}

// os.chmod, os.utime, os.chown and the other calls that change a file's
// metadata: on an argument this script has written they act on its
// temporary, which the commit puts in place (so shutil.copy and copy2 to an
// argument give the copy the source's mode, times and attributes; a file
// replaced keeps its own mode, as the commit sets it), never on the final
// name, which holds an earlier file until the run succeeds. A descriptor, a
// path relative to a dir_fd and any other name go to the real call. `self`:
// the real call, the argument dict, the ScriptFiles.
PyObject* stagedMetadata(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* real = PyTuple_GET_ITEM(self, 0);
  PyObject* dirFd = kwargs ? PyDict_GetItemString(kwargs, "dir_fd") : nullptr;
  const bool positional = PyTuple_GET_SIZE(args) > 0;
  PyObject* file = positional ? PyTuple_GET_ITEM(args, 0) : kwargs ? PyDict_GetItemString(kwargs, "path") : nullptr;
  if (!file || (dirFd && dirFd != Py_None)) return PyObject_Call(real, args, kwargs);
  const std::string path = argumentNamed(PyTuple_GET_ITEM(self, 1), file);
  const std::string own = path.empty() ? path : filesOf(PyTuple_GET_ITEM(self, 2))->ownName(path);
  const std::string temp = own.empty() ? own : outputs::for_reading(own);
  if (temp.empty() || temp == own) return PyObject_Call(real, args, kwargs);
  PyObject* name = PyUnicode_DecodeFSDefault(temp.c_str());
  PyObject* copy = name ? PyTuple_GetSlice(args, 0, PyTuple_GET_SIZE(args)) : nullptr;
  PyObject* kw = copy ? (kwargs ? PyDict_Copy(kwargs) : PyDict_New()) : nullptr;
  PyObject* out = nullptr;
  bool ok = kw != nullptr;
  if (ok && positional) {
    Py_DECREF(PyTuple_GET_ITEM(copy, 0));
    Py_INCREF(name);
    PyTuple_SET_ITEM(copy, 0, name);
  } else if (ok) {
    ok = PyDict_SetItemString(kw, "path", name) == 0;
  }
  if (ok) out = PyObject_Call(real, copy, kw);
  Py_XDECREF(name);
  Py_XDECREF(copy);
  Py_XDECREF(kw);
  return out;
}

// os._exit, posix._exit and os.abort: in the driver's process they would
// end the run with none of its outputs in place and its temporaries left
// (and _exit with a status that says success). There they raise SystemExit
// instead, which no "except Exception" catches, and the run fails whatever
// the script does next. A child the script forked (multiprocessing's fork
// start method ends its workers with os._exit) exits as usual. `self`: the
// real call, the ScriptFiles, the call's name.
PyObject* guardedExit(PyObject* self, PyObject* args) {
  PyObject* real = PyTuple_GET_ITEM(self, 0);
  if (getpid() != g_pid) return PyObject_Call(real, args, nullptr);
  const char* call = PyUnicode_AsUTF8(PyTuple_GET_ITEM(self, 2));
  if (!call) return nullptr;
  std::string spelled = std::string(call) + "(";
  PyObject* code = PyTuple_GET_SIZE(args) > 0 ? PyTuple_GET_ITEM(args, 0) : nullptr;
  if (code) {
    PyObject* repr = PyObject_Repr(code);
    const char* text = repr ? PyUnicode_AsUTF8(repr) : nullptr;
    if (text) spelled += text;
    Py_XDECREF(repr);
    PyErr_Clear();
  }
  spelled += ")";
  filesOf(PyTuple_GET_ITEM(self, 1))->fail(exitLine(spelled, t_method), false);
  PyErr_SetObject(PyExc_SystemExit, code && PyLong_Check(code) ? code : Py_None);
  return nullptr;
}

PyMethodDef kStagedOpen = {"open", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(stagedOpen)),
                           METH_VARARGS | METH_KEYWORDS, "open() with the script's outputs staged"};

// Each wrapper is a function object of its own: the method table's name is
// what the script sees in a traceback.
PyObject* wrap(PyMethodDef* def, PyObject* self) { return PyCFunction_New(def, self); }

// The os sets that list which calls take a descriptor, follow_symlinks or
// dir_fd (shutil.copystat asks them): the wrapper is listed where the real
// call is.
bool listLike(PyObject* os, PyObject* real, PyObject* wrapper) {
  for (const char* set : {"supports_fd", "supports_follow_symlinks", "supports_dir_fd", "supports_effective_ids"}) {
    PyObject* s = PyObject_GetAttrString(os, set);
    if (!s) {
      PyErr_Clear();
      continue;
    }
    const int has = PySet_Check(s) ? PySet_Contains(s, real) : 0;
    const bool ok = has >= 0 && (has == 0 || PySet_Add(s, wrapper) == 0);
    Py_DECREF(s);
    if (!ok) return false;
  }
  return true;
}

// The metadata calls staged, and the exits guarded; one method table entry
// per function (kept for the interpreter's lifetime).
const char* const kMetadataCalls[] = {"chmod", "lchmod", "utime", "chown", "lchown", "setxattr", "removexattr"};
PyMethodDef kMetadataDefs[] = {
#define QV_META(n) {n, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(stagedMetadata)), \
                    METH_VARARGS | METH_KEYWORDS, "the os call, on the staged file of an argument"}
    QV_META("chmod"), QV_META("lchmod"), QV_META("utime"), QV_META("chown"),
    QV_META("lchown"), QV_META("setxattr"), QV_META("removexattr"),
#undef QV_META
};
PyMethodDef kExitDef = {"_exit", guardedExit, METH_VARARGS, "raises SystemExit in the driver's process"};
PyMethodDef kAbortDef = {"abort", guardedExit, METH_VARARGS, "raises SystemExit in the driver's process"};

bool installMetadata(PyObject* os, PyObject* names, PyObject* owner) {
  for (size_t i = 0; i < sizeof kMetadataCalls / sizeof *kMetadataCalls; ++i) {
    PyObject* real = PyObject_GetAttrString(os, kMetadataCalls[i]);
    if (!real) {  // lchmod: not on every system
      PyErr_Clear();
      continue;
    }
    PyObject* self = PyTuple_Pack(3, real, names, owner);
    PyObject* fn = self ? wrap(&kMetadataDefs[i], self) : nullptr;
    const bool ok = fn && PyObject_SetAttrString(os, kMetadataCalls[i], fn) == 0 && listLike(os, real, fn);
    Py_XDECREF(fn);
    Py_XDECREF(self);
    Py_DECREF(real);
    if (!ok) return false;
  }
  return true;
}

// os._exit is posix._exit (and os.abort posix.abort): both names get the
// guard.
bool installExits(PyObject* os, PyObject* owner) {
  PyObject* posix = PyImport_ImportModule("posix");
  if (!posix) return false;
  bool ok = true;
  const std::tuple<PyMethodDef*, const char*, const char*> guards[] = {{&kExitDef, "_exit", "os._exit"},
                                                                        {&kAbortDef, "abort", "os.abort"}};
  for (auto [def, attr, call] : guards) {
    PyObject* real = PyObject_GetAttrString(posix, attr);
    PyObject* name = real ? PyUnicode_FromString(call) : nullptr;
    PyObject* self = name ? PyTuple_Pack(3, real, owner, name) : nullptr;
    PyObject* fn = self ? wrap(def, self) : nullptr;
    ok = fn && PyObject_SetAttrString(os, attr, fn) == 0 && PyObject_SetAttrString(posix, attr, fn) == 0;
    Py_XDECREF(fn);
    Py_XDECREF(self);
    Py_XDECREF(name);
    Py_XDECREF(real);
    if (!ok) break;
  }
  Py_DECREF(posix);
  return ok;
}

}  // namespace

InMethod::InMethod(const char* method) : previous_(t_method) { t_method = method; }
InMethod::~InMethod() { t_method = previous_; }

std::string exitLine(const std::string& call, const char* method) {
  if (!method) return "the script called " + call + " in a thread it started; return instead";
  if (std::strcmp(method, kModuleLevel) == 0)
    return "the script called " + call + " at module level; a script the driver loads must not exit";
  return "the script called " + call + " in " + method + "(); return instead";
}

void notePid() { g_pid = getpid(); }

bool ScriptFiles::install(int argc, char** argv) {
  PyObject* builtins = PyImport_ImportModule("builtins");
  PyObject* io = builtins ? PyImport_ImportModule("io") : nullptr;
  PyObject* os = io ? PyImport_ImportModule("os") : nullptr;
  if (!os) {
    Py_XDECREF(io);
    Py_XDECREF(builtins);
    return false;
  }
  PyObject* realOpen = PyObject_GetAttrString(builtins, "open");
  PyObject* names = PyDict_New();
  PyObject* owner = PyCapsule_New(this, nullptr, nullptr);
  bool ok = realOpen && names && owner;
  for (int i = 0; ok && i < argc; i++) {
    PyObject* s = PyUnicode_DecodeFSDefault(argv[i]);
    PyObject* k = s ? PyUnicode_DecodeFSDefault(lexicalPath(argv[i]).c_str()) : nullptr;
    ok = k && PyDict_SetDefault(names, k, s) != nullptr;
    Py_XDECREF(k);
    Py_XDECREF(s);
  }
  PyObject* self = ok ? PyTuple_Pack(3, realOpen, names, owner) : nullptr;
  PyObject* fn = self ? wrap(&kStagedOpen, self) : nullptr;
  ok = fn && PyObject_SetAttrString(builtins, "open", fn) == 0 && PyObject_SetAttrString(io, "open", fn) == 0 &&
       installMetadata(os, names, owner) && installExits(os, owner);
  Py_XDECREF(fn);
  Py_XDECREF(self);
  Py_XDECREF(owner);
  Py_XDECREF(names);
  Py_XDECREF(realOpen);
  Py_DECREF(os);
  Py_DECREF(io);
  Py_DECREF(builtins);
  return ok;
}

std::string ScriptFiles::ownName(const std::string& path) const {
  std::lock_guard<std::mutex> hold(lock_);
  for (const std::string& c : claimed_)
    if (c == path) return c;
  for (const std::string& c : claimed_)
    if (sameFile(c, path)) return c;
  return std::string();
}

std::string ScriptFiles::claim(const std::string& path, std::string* error, bool* conflict) {
  std::lock_guard<std::mutex> claims(g_claims);
  *conflict = false;
  // Another thread of this script may have claimed it meanwhile.
  if (std::string own = ownName(path); !own.empty()) return own;
  try {
    algo_->checkOutput(path);
  } catch (const std::exception& e) {
    *error = e.what();
    *conflict = true;
    return std::string();
  }
  try {
    algo_->claimOutput(path);
  } catch (const std::exception& e) {
    *error = e.what();
    return std::string();
  }
  std::lock_guard<std::mutex> hold(lock_);
  claimed_.push_back(path);
  return path;
}

void ScriptFiles::fail(const std::string& text, bool conflict) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!failure_.empty()) return;
  failure_ = text;
  conflict_ = conflict;
}

std::string ScriptFiles::failure(bool* conflict) const {
  std::lock_guard<std::mutex> hold(lock_);
  if (conflict) *conflict = conflict_;
  return failure_;
}

}  // namespace pyscript
