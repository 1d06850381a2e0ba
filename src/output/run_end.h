// The ways out of a run that a stop must not overtake, and the end of a
// failed one: a commit putting outputs in place (CommitHold, CopyNote), a
// commit's end asking whether a signal came meanwhile, a failing thread
// claiming the run's end and ending it in steps as the stop thread does
// (take the holds, end the children, remove the run's files, park the
// other threads, put back). The stop thread itself is stop_thread.h's.
#pragma once

#include <optional>
#include <string>

#include "output/cleanup_registry.h"

// Held by a commit from the moment it has its commit locks until its end;
// it takes the creation hold (cleanup::Creating) first, so the commit is under
// way from then on: the stop thread then lets it finish, with every stop
// signal held. A commit that would begin after a signal came (taken by the
// stop thread, or still pending) never starts: the constructor lets go of
// the creation hold and waits for the process to end (await_run_end). A
// signal still pending when the commit ends came during it: the stop line
// is written then.
class CommitHold {
 public:
  CommitHold();
  ~CommitHold();
  CommitHold(const CommitHold&) = delete;
  CommitHold& operator=(const CommitHold&) = delete;

 private:
  std::optional<cleanup::Creating> creating_;
  bool counted_ = false;
};

// While a commit copies a finished file into an existing output `name` (the
// name as the user gave it), the stop line says "(copying NAME)", also for
// a signal still pending when the copy ends.
class CopyNote {
 public:
  explicit CopyNote(const std::string& name) noexcept;
  ~CopyNote();
  CopyNote(const CopyNote&) = delete;
  CopyNote& operator=(const CopyNote&) = delete;
};

// For the thread that has just put the outputs in place: true when a stop
// signal arrived while the commit held it off (taken by the stop thread, or
// still pending). The caller must then leave the end of the process to the
// stop thread (await_run_end), which says which outputs are new and ends by
// the signal; ending with 0 instead would hide that the run was stopped.
bool stop_signal_came();

// A run fails after set-up: one of the stop thread and the failing code ends
// it, never both. True when the caller is to end it (with its own status and
// report; a stop signal taken from now on waits for that end), false when a
// stop signal came first (taken, or still pending): the run is then the
// signal's, and the caller, having said what failed, leaves the end to the
// stop thread (await_run_end; status 128 + signal). Any thread may ask, any
// number of times.
bool claim_failed_end();
// Ends a failed run: when claim_failed_end() gives it to the caller, ends
// the run's children (cleanup::end_children), removes what the run made,
// parks every other thread where arguments are put back, puts them back
// and exits with `status` at once (no exit handlers: other threads may
// still run, or be parked); otherwise waits for the stop thread to end it.
[[noreturn]] void end_failed_run(int status);
