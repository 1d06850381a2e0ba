// What the hooks of a script's files do once its segment has ended (see
// script_files.h): the threads it left running get OSError from every hook.
// Every function here runs with the interpreter lock held.
#pragma once

#include "algo/python/script_files.h"

namespace pyscript {

// The ScriptFiles of a hook, whose `self` is (the real call, the script's
// arguments by their lexical forms, the ScriptFiles as a capsule, the
// call's name).
ScriptFiles* hookFiles(PyObject* self);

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

}  // namespace pyscript
