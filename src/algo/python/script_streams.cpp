#include "algo/python/script_streams.h"

namespace pyscript {

PyObject* refuseEnded(const ScriptFiles& files) {
  return PyErr_Format(PyExc_OSError,
                      "%s: the script's segment has ended: a thread it left running can no longer open, change or "
                      "start anything",
                      files.algoName().c_str());
}

}  // namespace pyscript
