// The hooks that keep the driver's process its own while a script runs in
// it: a script cannot fork it, end it, replace it, move its working folder
// or take its crash signals, and the programs it starts get the signals the
// driver ignores back at their defaults, the stop signals unblocked, and
// are the run's children (script_children.h). Every function here runs
// with the interpreter lock held.
#pragma once

#include "algo/python/quorvane_module.h"

namespace pyscript {

class ScriptFiles;

// os.fork, os.forkpty, posix.fork, posix.forkpty and pty.fork: refused,
// naming the call the script made.
PyObject* refusedFork(PyObject* self, PyObject* args, PyObject* kwargs);
// os.chdir, os.fchdir and os.chroot (posix's too): refused.
PyObject* refusedChdir(PyObject* self, PyObject* args, PyObject* kwargs);
// os.posix_spawn and os.posix_spawnp, with the child's signals at their
// defaults and none blocked.
PyObject* spawnWithDefaults(PyObject* self, PyObject* args, PyObject* kwargs);
// os.system, as the C library's, with the child's signals as for
// posix_spawn.
PyObject* systemWithDefaults(PyObject* self, PyObject* args, PyObject* kwargs);
// os._exit, os.abort and the exec family: SystemExit in the driver's
// process, the real call in a child.
PyObject* guardedExit(PyObject* self, PyObject* args, PyObject* kwargs);

// For the thread that ends the segment of `files`' script while threads of
// it still run, after ScriptFiles::end() and before it may keep the
// interpreter lock for good: waits, with that lock released, until the
// creation holds those threads took (CreationHold in script_hook.h) are
// left; their later ones are refused. None then holds the creation lock
// while it waits for the interpreter lock, which the run's commit and stop
// would wait for in turn.
void endCreationHolds(const ScriptFiles& files);

// Puts the hooks of pty.fork, _posixsubprocess.fork_exec and _signal.signal
// into the current interpreter (`names` and `owner` as for every hook). False with a
// Python error set.
bool installProcessHooks(PyObject* names, PyObject* owner);

}  // namespace pyscript
