#include "algo/python/script_threads.h"

#include <optional>
#include <string>

#include "algo/python/script_hook.h"
#include "base/signal_stack.h"
#include "output/thread_park.h"

namespace pyscript {
namespace {

// The alternate stack of a thread the script started, made on it before the
// script's function runs. A thread-local's destructor runs as the thread
// exits, once the interpreter has let go of its thread state (whose
// clearing may still run the script's code: a __del__ of a thread-local
// value) and before the thread's memory goes, so the stack covers the
// thread's whole life and is unset before it is unmapped.
thread_local std::optional<SignalStack> t_stack;
// And it counts as running the script's code for that life, by the name
// the script gave it (a threading.Thread's), which a park that cannot stop
// it says: at an ending the interpreter lock may be anyone's, and its
// name cannot be asked of Python then.
thread_local std::optional<park::RunningScript> t_running;

// The threading name of the thread whose bootstrap is `fn` (a
// threading.Thread's _bootstrap, bound to it), or empty.
std::string threadName(PyObject* fn) {
  std::string name;
  PyObject* owner = PyMethod_Check(fn) ? PyMethod_GET_SELF(fn) : nullptr;
  PyObject* text = owner ? PyObject_GetAttrString(owner, "name") : nullptr;
  if (const char* utf8 = text && PyUnicode_Check(text) ? PyUnicode_AsUTF8(text) : nullptr) name = utf8;
  Py_XDECREF(text);
  PyErr_Clear();
  return name;
}

// What the real start_new_thread runs on the new thread in place of the
// script's function `self`: the stack first, then the function with the
// arguments the script gave. It ends as the real bootstrap ends a thread's
// function: SystemExit silently, any other exception through
// sys.unraisablehook as one "in thread started by" the script's function,
// so the report names that function, not this one. A threading.Thread's
// own exceptions never get here: its _bootstrap hands them to
// threading.excepthook first, as in plain Python.
PyObject* withSignalStack(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (!t_stack) t_stack.emplace();
  if (!t_running) t_running.emplace(threadName(self).c_str());
  PyObject* out = PyObject_Call(self, args, kwargs);
  if (out) return out;
  if (PyErr_ExceptionMatches(PyExc_SystemExit))
    PyErr_Clear();
  else
    _PyErr_WriteUnraisableMsg("in thread started by", self);
  Py_RETURN_NONE;
}
PyMethodDef kWithSignalStack = {"bootstrap",
                                 reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(withSignalStack)),
                                 METH_VARARGS | METH_KEYWORDS, nullptr};

// _thread.start_new_thread and _thread.start_new (threading.Thread.start,
// so concurrent.futures' workers too, calls the first through
// threading._start_new_thread): the real call with the script's function
// wrapped (withSignalStack) and the rest as the script gave it, so the
// real call checks them and refuses them as it would (the count, a tuple,
// a dict, keywords) and takes threading.stack_size() as it would. What is
// no callable goes to the real call as it is, which refuses it.
PyObject* startWithSignalStack(PyObject* self, PyObject* args, PyObject* kwargs) {
  const Hook h(self);
  PyObject* fn = PyTuple_GET_SIZE(args) > 0 ? PyTuple_GET_ITEM(args, 0) : nullptr;
  if (!fn || !PyCallable_Check(fn)) return PyObject_Call(h.real, args, kwargs);
  CallArgs call(args, kwargs);
  if (!call.set(0, "function", PyCFunction_New(&kWithSignalStack, fn))) return nullptr;
  return call.call(h.real);
}

PyMethodDef kStartNewThread = QV_HOOK("start_new_thread", startWithSignalStack);
PyMethodDef kStartNew = QV_HOOK("start_new", startWithSignalStack);

// The hook `def` over `attr` of `module` (`call`: its name as the script
// writes it), in *hook when given (a new reference), with the real call
// in *real.
bool hookOver(PyObject* module, const char* attr, const char* call, PyMethodDef* def, PyObject* names,
              PyObject* owner, PyObject** real, PyObject** hook) {
  *real = PyObject_GetAttrString(module, attr);
  PyObject* name = *real ? PyUnicode_FromString(call) : nullptr;
  PyObject* self = name ? PyTuple_Pack(4, *real, names, owner, name) : nullptr;
  PyObject* fn = self ? PyCFunction_New(def, self) : nullptr;
  const bool ok = fn && PyObject_SetAttrString(module, attr, fn) == 0;
  Py_XDECREF(self);
  Py_XDECREF(name);
  if (ok && hook) *hook = fn;
  else Py_XDECREF(fn);
  return ok;
}

}  // namespace

bool installThreadHooks(PyObject* names, PyObject* owner) {
  PyObject* thread = PyImport_ImportModule("_thread");
  if (!thread) return false;
  PyObject *real = nullptr, *hook = nullptr, *realNew = nullptr;
  bool ok = hookOver(thread, "start_new_thread", "_thread.start_new_thread", &kStartNewThread, names, owner, &real,
                     &hook) &&
            hookOver(thread, "start_new", "_thread.start_new", &kStartNew, names, owner, &realNew, nullptr);
  // threading binds start_new_thread once, at its import: one made before
  // the hooks (by a module they import) holds the real call.
  PyObject* name = ok ? PyUnicode_FromString("threading") : nullptr;
  PyObject* threading = name ? PyImport_GetModule(name) : nullptr;
  if (name && !threading && PyErr_Occurred()) ok = false;
  PyObject* bound = threading ? PyObject_GetAttrString(threading, "_start_new_thread") : nullptr;
  if (threading && !bound) PyErr_Clear();
  if (bound == real && real) ok = PyObject_SetAttrString(threading, "_start_new_thread", hook) == 0;
  Py_XDECREF(bound);
  Py_XDECREF(threading);
  Py_XDECREF(name);
  Py_XDECREF(realNew);
  Py_XDECREF(hook);
  Py_XDECREF(real);
  Py_DECREF(thread);
  return ok;
}

}  // namespace pyscript
