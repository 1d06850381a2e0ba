// The threads a script's Python code starts (threading, concurrent.futures,
// _thread) run the crash handler on an alternate stack of their own, as
// every thread the driver starts does (base/signal_stack.h): a stack
// overflow there (a recursion too deep through C, a repr of a list nested
// a million deep) ends the run as any crash ends it, every argument put
// back. Threads a C extension starts through its own calls are not seen.
// Every function here runs with the interpreter lock held.
#pragma once

#include "algo/python/quorvane_module.h"

namespace pyscript {

// Puts the hook of _thread.start_new_thread (and of its old name,
// start_new) into the current interpreter, and over threading's own binding
// of it when threading is imported already (it binds the hook otherwise,
// at its import); `names` and `owner` as for every hook. False with a
// Python error set.
bool installThreadHooks(PyObject* names, PyObject* owner);

}  // namespace pyscript
