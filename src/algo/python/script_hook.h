// The pieces every hook of a script's calls is made of: what it is given
// (the real call, the script's arguments, its ScriptFiles, the call's name
// as the script writes it), the call's arguments, and its method table
// entry. Included by the files that define hooks only; every function here
// runs with the interpreter lock held (a CreationHold lets go of it while
// it waits for the creation lock).
#pragma once

#include "algo/python/script_files.h"

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "output/cleanup_registry.h"

namespace pyscript {

// The ScriptFiles of a hook, whose `self` is (the real call, the script's
// arguments by their lexical forms, the ScriptFiles as a capsule, the
// call's name).
ScriptFiles* hookFiles(PyObject* self);

// The argument of this script that `file` (an open() or os call's path
// argument) names, or empty: `names` maps each argument's lexical form to
// the argument, and any other spelling that reaches the same folder entry
// (an absolute name, "..", a link of the script's own on the way or, with
// `follow`, at the end) names it too, as does one that reaches the entry
// where the chain of links at the argument's own entry ends (a link
// argument's target by os.path.realpath, its absolute name, ".." or
// another link to it): an argument is the file its name reaches, not a
// spelling. *end (when given) is set for that last kind: the call then
// acts on what the argument's name leads to, whether it follows links or
// not. A descriptor names none. *seen (when given) gets what the look-up
// saw of the name's own entry (see NameSeen).
std::string argumentNamed(PyObject* names, const ScriptFiles& files, PyObject* file, bool follow,
                          bool* end = nullptr, NameSeen* seen = nullptr);

// The path an open() or os call's argument `file` names (str, bytes or an
// os.PathLike) as text; empty for a descriptor or anything else. Never
// leaves an error set.
std::string pathText(PyObject* file);

// Runs Python `code` in a namespace of its own where `global` names `fn`
// (the hooks it puts in place call it). False with a Python error set.
bool runWith(const char* code, const char* global, PyObject* fn);

// A descriptor given as a Python int, or -1 for anything else, a negative
// number or one past INT_MAX. Never leaves an error set.
int descriptorOf(PyObject* value);

// A name as its folder part ("" for none, "/" for the root) and last name;
// false when it ends as a folder's ("", "x/", "x/.", "..").
bool splitName(const std::string& name, std::string* folder, std::string* base);

// Runs Python `code` with `global` bound to hook `def` over the script's
// arguments, the call named `call` as the script writes it.
bool runHooked(const char* code, const char* global, PyMethodDef* def, const char* call, PyObject* names,
               PyObject* owner);

// The OSError of a hook called once the script's segment has ended; null.
PyObject* refuseEnded(const ScriptFiles& files);

// The hook `Fn`, refusing every call once its script's segment has ended:
// the algorithm is gone, and the run's files are its own again.
template <PyObject* (*Fn)(PyObject*, PyObject*, PyObject*)>
PyObject* untilEnded(PyObject* self, PyObject* args, PyObject* kwargs) {
  const ScriptFiles* files = hookFiles(self);
  if (files->ended()) return refuseEnded(*files);
  return Fn(self, args, kwargs);
}

// A hook's method table entry: each wrapper is a function object of its
// own, whose name is what the script sees in a traceback; the entry is kept
// for the interpreter's lifetime. Once the script's segment has ended, the
// threads it left running get OSError from it (untilEnded).
#define QV_HOOK(name, fn)                                                                 \
  {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(untilEnded<fn>)), \
   METH_VARARGS | METH_KEYWORDS, nullptr}

// A call's positional and keyword arguments, copied on the first change:
// the real function gets what the script passed with some values replaced.
class CallArgs {
 public:
  CallArgs(PyObject* args, PyObject* kwargs) : args_(args), kw_(kwargs) {}
  ~CallArgs() {
    if (!copied_) return;
    Py_DECREF(args_);
    Py_DECREF(kw_);
  }
  CallArgs(const CallArgs&) = delete;
  CallArgs& operator=(const CallArgs&) = delete;

  // The argument at position `pos`, else keyword `key` (borrowed), or null.
  PyObject* get(Py_ssize_t pos, const char* key) const {
    if (pos >= 0 && PyTuple_GET_SIZE(args_) > pos) return PyTuple_GET_ITEM(args_, pos);
    return kw_ ? PyDict_GetItemString(kw_, key) : nullptr;
  }
  // A keyword-only argument given as something other than None.
  bool given(const char* key) const {
    PyObject* v = get(-1, key);
    return v && v != Py_None;
  }
  // Puts `value` (a new reference, taken; null: an error is set) where
  // get(pos, key) finds the argument, as keyword `key` when not positional.
  bool set(Py_ssize_t pos, const char* key, PyObject* value) {
    if (!value || !copy()) {
      Py_XDECREF(value);
      return false;
    }
    if (PyTuple_GET_SIZE(args_) > pos) {
      PyObject* old = PyTuple_GET_ITEM(args_, pos);
      PyTuple_SET_ITEM(args_, pos, value);
      Py_DECREF(old);
      return true;
    }
    const bool ok = PyDict_SetItemString(kw_, key, value) == 0;
    Py_DECREF(value);
    return ok;
  }
  bool setName(Py_ssize_t pos, const char* key, const std::string& name) {
    return set(pos, key, PyUnicode_DecodeFSDefault(name.c_str()));
  }
  PyObject* call(PyObject* fn) const { return PyObject_Call(fn, args_, kw_); }

 private:
  bool copy() {
    if (copied_) return true;
    // A tuple of its own: a slice of the whole would be the caller's tuple
    // itself (the script's own, passed as f(*args)), changed under it.
    const Py_ssize_t n = PyTuple_GET_SIZE(args_);
    PyObject* a = PyTuple_New(n);
    for (Py_ssize_t i = 0; a && i < n; i++) PyTuple_SET_ITEM(a, i, Py_NewRef(PyTuple_GET_ITEM(args_, i)));
    PyObject* k = a ? (kw_ ? PyDict_Copy(kw_) : PyDict_New()) : nullptr;
    if (!k) {
      Py_XDECREF(a);
      return false;
    }
    args_ = a;
    kw_ = k;
    copied_ = true;
    return true;
  }
  PyObject* args_;
  PyObject* kw_;
  bool copied_ = false;
};

// The run's creation hold (cleanup::Creating) around a hook's real call.
//
// Lock order: the creation lock before the interpreter lock, never the
// reverse. A thread waits for the creation lock only with the interpreter
// lock released, and takes that lock back once it holds the creation lock;
// so a holder of the creation lock always gets the interpreter lock in
// turn, leaves the creation lock, and the stop thread's (or a failing
// run's) wait for it ends: a stop signal always ends the run. The real call
// made under it runs none of the script's code, which could wait for
// another thread of the script that waits for this hold: a hook first turns
// what it hands on into ready objects (bytes, exact ints, plain lists and
// dicts; see readyArgs in script_process.cpp), then takes the hold.
//
// The calls of a script that reach the creation lock:
// - with this hold: os.posix_spawn and os.posix_spawnp (spawnWithDefaults),
//   _posixsubprocess.fork_exec, so subprocess, os.popen and asyncio's
//   children (execWithStopSignals); the claim of an argument and the keep
//   of its earlier file (claimEntry in script_files.cpp: the claim's probe,
//   keeps::keep, which lets go of the interpreter lock while it copies),
//   through open(), io.open, io.FileIO, os.open, os.chmod, lchmod, chown,
//   lchown, utime, truncate, setxattr, removexattr, os.rename and
//   os.replace onto an argument, os.remove and os.unlink of one, os.fchmod,
//   os.fchown and the calls above given a descriptor of an argument's
//   file or another name of it, and os.rmdir of a folder holding kept
//   files; os.closerange (sparingCloserange), os.close and os.dup2
//   (sparingClose, sparingDup2), which spare the descriptors a claim holds;
// - with the interpreter lock released around the whole creation, which
//   takes that lock back only after it has left the creation lock:
//   os.system (systemWithDefaults), a direct argument's open (openOutput:
//   Output::open), every open to write of a Context.tempfile name
//   (reopenTemp: outputs::open_file), and Context.tempfile itself
//   (cleanup::make_temp).
//
// False (OSError set with the interpreter lock back) when the script's
// segment ended while the hook waited: its thread makes nothing more. The
// thread that ends a segment whose threads still run waits for the holds
// they have taken (endCreationHolds) before it may keep the interpreter
// lock for good.
class CreationHold {
 public:
  explicit CreationHold(const ScriptFiles& files);
  ~CreationHold();
  CreationHold(const CreationHold&) = delete;
  CreationHold& operator=(const CreationHold&) = delete;
  explicit operator bool() const { return hold_.has_value(); }

 private:
  const ScriptFiles& files_;
  std::optional<cleanup::Creating> hold_;
};

// What a hook is given: the real call, the dict of the script's arguments
// (see argumentNamed), the ScriptFiles (a capsule), how the script names
// the call ("os.execv") and, for the os calls, whether the real call takes
// a dir_fd.
struct Hook {
  explicit Hook(PyObject* self)
      : real(PyTuple_GET_ITEM(self, 0)),
        names(PyTuple_GET_ITEM(self, 1)),
        files(hookFiles(self)),
        call(PyTuple_GET_ITEM(self, 3)),
        dirFd(PyTuple_GET_SIZE(self) > 4 && PyTuple_GET_ITEM(self, 4) == Py_True) {}
  std::string argument(PyObject* file, bool follow = true, NameSeen* seen = nullptr) const {
    return argumentNamed(names, *files, file, follow, nullptr, seen);
  }
  // The same, with *follow (in: whether the call follows a link at the end
  // of `file`) set to whether the argument's name is to be followed to
  // reach the entry the call changes: true where `file` reached the end of
  // the argument's chain of links.
  std::string argument(PyObject* file, bool* follow, NameSeen* seen = nullptr) const {
    bool end = false;
    std::string arg = argumentNamed(names, *files, file, *follow, &end, seen);
    if (end) *follow = true;
    return arg;
  }
  PyObject* real;
  PyObject* names;
  ScriptFiles* files;
  PyObject* call;
  // The real call takes a dir_fd (os.supports_dir_fd).
  bool dirFd;
};

// Puts the hook `def` over `attr` of `module` (given the real call unless
// `real` is false, which a hook that only refuses has no use for), the call
// named `call` as the script writes it. A system without the module has
// nothing to hook. False with a Python error set.
bool installOver(const char* module, const char* attr, const char* call, PyMethodDef* def, bool real,
                 PyObject* names, PyObject* owner);

// Why a script may not take signal `sig` from the run, or null: the crash
// signals end the run by themselves once its children are ended and every
// argument is put back, and a crash parks the other threads with the park
// signal. The end of a refusal's line.
const char* keptSignalReason(long sig);

// Where each hook goes: module, attribute, its method table entry, the
// call's name as the script writes it.
struct HookSpot {
  const char* module;
  const char* attr;
  PyMethodDef def;
  const char* call;
};

// Puts each hook of `spots` in place over the real call of its module. The
// os module's calls are posix's own functions (os.unlink is posix.unlink):
// each os hook replaces the call in posix too, so no name of it escapes;
// posix's own entries go first, and a call they hook keeps their wrapper
// there. Each os hook is listed in the os sets (supports_dir_fd, ...) where
// the real call is. False with a Python error set.
bool installHooks(PyObject* os, std::span<HookSpot> spots, PyObject* names, PyObject* owner);

}  // namespace pyscript
