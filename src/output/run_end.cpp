#include "output/run_end.h"

#include <unistd.h>

#include <string>

#include "output/cleanup_registry.h"
#include "output/kept_files.h"
#include "output/output_file.h"
#include "output/run_phase.h"
#include "output/stop_thread.h"
#include "output/thread_park.h"

using run_phase::Phase;

bool stop_signal_came() {
  std::string line;
  bool came = false;
  {
    run_phase::Locked s;
    came = stops::came(*s, &line);
  }
  if (!line.empty()) write_stderr(line.c_str());
  return came;
}

bool claim_failed_end() {
  if (!stops::started()) return true;
  std::string line;
  bool mine = false;
  {
    run_phase::Locked s;
    // Asked again, or by another thread failing meanwhile: the run is the
    // failure's, and a signal taken since then waits for its end.
    if (run_phase::failed(s->phase)) return true;
    mine = !stops::came(*s, &line);
    if (mine) s->phase = Phase::kFailed;
  }
  if (!line.empty()) write_stderr(line.c_str());
  return mine;
}

void end_failed_run(int status) {
  if (!claim_failed_end()) await_run_end();
  // The ending, step by step, as a stop's: no creation starts from now on.
  cleanup::end_creating();
  // A command of the run (the SV stage's aligner, a script's child) still
  // writing would make its files again after the removal, and outlive the
  // run.
  cleanup::end_children();
  cleanup::remove_entries();
  // No thread writes an argument after it is put back (see the stop
  // thread's ending); from here on nothing takes a lock or allocates.
  if (keeps::any()) park::all_but_me();
  keeps::put_back_parked();
  _exit(status);
}

CommitHold::CommitHold() {
  if (!stops::started()) return;
  // A commit waiting for the creation hold has not started: a signal taken
  // meanwhile ends the run as during the work, with nothing said of a commit.
  creating_.emplace();
  std::string line;
  {
    run_phase::Locked s;
    // A signal that came before this commit (taken, or still pending: a
    // busy machine) ends the run as during the work, with none of the
    // outputs put in place.
    counted_ = !stops::came(*s, &line);
    if (counted_) ++s->commits;
  }
  if (!line.empty()) write_stderr(line.c_str());
  if (!counted_) {
    // Nothing of this commit starts, and the signal path must not wait for
    // its hold.
    creating_.reset();
    await_run_end();
  }
}

CommitHold::~CommitHold() {
  if (!counted_) return;
  std::string line;
  {
    run_phase::Locked s;
    // A signal still pending came during the commit, though the stop thread
    // has not run yet: its line is written now.
    stops::came(*s, &line);
    --s->commits;
  }
  if (!line.empty()) write_stderr(line.c_str());
}

CopyNote::CopyNote(const std::string& name) noexcept {
  run_phase::Locked s;
  try {
    s->copying = name;
  } catch (...) {
    s->copying.clear();  // the stop line then goes without the name
  }
}

CopyNote::~CopyNote() {
  std::string line;
  {
    run_phase::Locked s;
    // A signal still pending came during this copy: its line names it.
    stops::came(*s, &line);
    s->copying.clear();
  }
  if (!line.empty()) write_stderr(line.c_str());
}
