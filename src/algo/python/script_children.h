// The children a Python script starts are the run's: entered with the
// run's children when they start (cleanup::add_child), so a failed or
// stopped run ends them before its removal, and dropped when the script
// reaps them. The hooks of script_files.cpp call these; every one runs with
// the interpreter lock held.
#pragma once

#include "algo/python/quorvane_module.h"

namespace pyscript {

// For a call that has just started a child and given its pid (`pid`, a new
// reference, or null with an error set), made inside a cleanup::Creating:
// the child is entered in the same step, so none exists unknown to the
// run's end and none starts once the run is ending. Returns `pid`, or null
// with MemoryError when it could not be entered.
PyObject* enterChild(PyObject* pid);

// os.waitpid, os.wait, os.wait3, os.wait4 and os.waitid (subprocess's
// wait() and poll(), asyncio's child watchers), as plain Python has them
// though the driver is the subreaper of every process under it. A wait for
// one pid is the real call (the first item of the hook's `self`); where
// the kernel answers ECHILD for a child the orphans' reaper took
// (reaper::take: one the script forked through C), it gets what that
// child reported. A wait for any child, or for a process group's, is for
// the script's own children alone (those entered here): it never returns
// an orphan, and with none of them left it raises ChildProcessError,
// blocking or not as asked. The child a wait reaped leaves the run's
// children (one reported stopped or with WNOWAIT stays: it is still there
// to end).
PyObject* reapingWait(PyObject* self, PyObject* args, PyObject* kwargs);

// True while a child a script started (enterChild) has not been reaped by
// a script's wait: it may make, remove or rename folders at any moment.
bool childrenRunning();

}  // namespace pyscript
