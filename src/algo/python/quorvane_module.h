// The builtin module "quorvane" that user scripts of the Python algorithm see:
// the types quorvane.Context (run mode, current shard, reference, reads,
// coverage, temporary files) and quorvane.Read (one read of a fetch_reads
// result). Every function here is called with the interpreter lock held.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

struct DriverContext;

namespace quorvane {

// Creates the module in the current (sub-)interpreter. The two types are
// static and shared by every sub-interpreter; they are readied once.
// Returns false with the Python error set on failure.
bool initBuiltinModule();

// A new Context over `record` (the algorithm's DriverContext, or an engine's
// WalkerContext, which has the same layout). With a parent, the extension is
// copied and the read-group tuple shared; without one, the extension is
// (0, 0) and the tuple is built from the merged input header when there is a
// read source. Null with the Python error set on failure.
PyObject* newContext(PyObject* parent, DriverContext* record);

// The engine's view of a Context between steps.
uint32_t contextPosition(PyObject* context);
void setContextPosition(PyObject* context, uint32_t position);
void contextExtension(PyObject* context, uint32_t& begin, uint32_t& end);

// Releases every read list fetched through the Context; Read objects made
// from them report "The read has been purged" from then on.
void purgeReads(PyObject* context);

}  // namespace quorvane
