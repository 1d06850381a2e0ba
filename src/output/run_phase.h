// How far the run is on its way to its end: one state for the stop thread,
// a failed run, the commits and the creation holds (stop_thread.cpp and
// cleanup_registry.cpp), under one lock. Within the output layer only: the
// rest of the program asks stop_thread.h and cleanup_registry.h.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>

namespace run_phase {

enum class Phase {
  kRunning,    // no stop signal has come, no failure has claimed the end
  kPending,    // a stop signal came, still pending: the stop thread is yet to take it
  kSignalled,  // the stop thread took a stop signal: it ends the run, once a commit under way is over
  kStopping,   // the stop thread's cleanup has begun: no creation starts, the other ways out wait for it
  kFailed,     // a failure claimed the end (claim_failed_end): a stop signal waits for it
  kFailing,    // the failed run's cleanup has begun (cleanup::end_creating): no creation starts
};

struct State {
  Phase phase = Phase::kRunning;
  // Commits under way (CommitHold): holding their commit locks and their
  // creation hold.
  int commits = 0;
  // A stop signal came during a commit (which may be over by the time the
  // stop thread runs), and the stop line has been written.
  bool inCommit = false;
  // The output a commit is copying into its existing file (a long copy the
  // stop line names), empty for none.
  std::string copying;
  // The thread running the stop's cleanup, 0 before it begins.
  pid_t stopper = 0;
};

// The state, locked while this lives. A leaf lock: nothing is waited for
// and no other lock is taken under it.
class Locked {
 public:
  Locked();
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
  State* operator->() { return state_; }
  State& operator*() { return *state_; }

 private:
  std::lock_guard<std::mutex> lock_;
  State* state_;
};

// True once the stop's or the failed run's cleanup has begun: no creation
// starts from then on.
inline bool creations_over(Phase p) { return p == Phase::kStopping || p == Phase::kFailing; }
// True when a failure has claimed the end of the run.
inline bool failed(Phase p) { return p == Phase::kFailed || p == Phase::kFailing; }
// True when a stop signal has come and ends the run.
inline bool signalled(Phase p) { return p == Phase::kPending || p == Phase::kSignalled || p == Phase::kStopping; }

}  // namespace run_phase
