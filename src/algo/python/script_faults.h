// faulthandler in a script's sub-interpreter does what it does in plain
// Python, while the run keeps its own ends. Python 3.11's faulthandler is
// one state for the whole process and sets its own handlers over the
// run's: at a crash it would re-raise the signal (every crash then told as
// sent by the driver itself) and dump the first interpreter's threads,
// which run no script; a signal given to register() would be a stop
// signal the stop thread takes, so it would end the run; and
// dump_traceback_later's exit=True would _exit(1) with nothing put back.
// So each script's calls are its own here, kept per interpreter:
// - enable(file, all_threads), disable(), is_enabled(): at a crash the
//   run's handler, still the one the kernel calls, says its Crash: line
//   and backtrace, then (on_crash_report) each script that enabled it gets
//   faulthandler's own text on its file: "Fatal Python error: ..." and its
//   interpreter's threads, the crashing one marked current; then the run
//   ends and puts back as at every crash. Enabled when the interpreter
//   started (PYTHONFAULTHANDLER, PYTHONDEVMODE) is enabled in every script,
//   on descriptor 2, and the crash signals are taken back from it;
// - register(signum, file, all_threads, chain) of a signal the stop thread
//   takes: it dumps the script's threads, on the stop thread
//   (take_stop_signal), and the run goes on; with chain the run then ends
//   by that signal as a stop does (the earlier handler is the run's end);
//   unregister() gives the signal back to that end. Of the run's own real-time
//   signals, and of the crash signals Python itself does not refuse
//   (SIGTRAP, SIGSYS): refused, with RuntimeError (Python's own refusal of
//   its five crash signals, and of a number out of range, as Python says
//   them). Any other signal is Python's own call;
// - dump_traceback_later(timeout, repeat, file, exit) and
//   cancel_dump_traceback_later(): a watchdog thread of the script's own
//   dumps its interpreter's threads after the timeout (each timeout with
//   repeat); with exit the run then fails (status 1, every argument put
//   back) instead of the process's _exit(1).
// Every function here runs with the interpreter lock held.
#pragma once

#include "algo/python/quorvane_module.h"

namespace pyscript {

// Puts faulthandler's hooks into the current (sub-)interpreter, its calls
// recorded as this interpreter's (`names` and `owner` as for every hook).
// False with a Python error set.
bool installFaultHooks(PyObject* names, PyObject* owner);

// For the thread that ends the current interpreter's script, before the
// interpreter goes: what its faulthandler calls set ends, as at Python's
// exit (the watchdog stopped, the signals given back to the run's end, no
// dump at a crash from now on), and a dump under way on another thread is
// waited for. Its calls from now on raise OSError, as every hook's once a
// segment has ended.
void endFaultHooks();

}  // namespace pyscript
