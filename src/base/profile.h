// Named profiling counters: how often a stage runs and how much processor and
// wall time it takes, summed over every thread that ran it.
//
//   static ProfileCounter* pc = get_profile_counter("assemble");
//   { ProfileTimer t(pc); ... }   // one call, times charged when t leaves scope
//
// Timers only do atomic additions on their counter, so any number of threads
// may time the same stage at once without taking a lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <iosfwd>

// All four fields only ever change by atomic additions. Times in microseconds.
struct ProfileCounter {
  std::atomic<uint64_t> user{0};
  std::atomic<uint64_t> sys{0};
  std::atomic<uint64_t> real{0};
  std::atomic<uint64_t> calls{0};
};

// Processor times of the calling thread and wall-clock time since the epoch,
// all in microseconds. A reading that fails counts as 0.
struct UsageSample {
  uint64_t user = 0;
  uint64_t sys = 0;
  uint64_t real = 0;
};

void sample_usage(UsageSample* sample);

// The counter of that name, made zeroed when missing. The address stays valid
// for the life of the process (unless the counter is removed or the registry
// reset), so callers look it up once and keep the pointer. A null name gives
// a null counter.
ProfileCounter* get_profile_counter(const char* name);

// Starts timing on construction when the counter is non-null; a null counter
// makes a timer that charges nothing. stop() charges once; the destructor
// stops a timer that is still running.
class ProfileTimer {
 public:
  explicit ProfileTimer(ProfileCounter* counter);
  ~ProfileTimer() { stop(); }
  ProfileTimer(const ProfileTimer&) = delete;
  ProfileTimer& operator=(const ProfileTimer&) = delete;

  void stop();
  // The number of calls stop() charges (1 unless set): a stage done once per
  // item in a loop is timed around the loop, since reading the thread's
  // processor times is a system call costing microseconds.
  void setCalls(uint64_t calls) { calls_ = calls; }

 private:
  ProfileCounter* counter_;
  uint64_t calls_ = 1;
  UsageSample start_;
  bool running_ = false;
  UsageSample end_;
};

// A stage that runs many short times per shard (a window of a metric):
// each run adds its wall time, read from the monotonic clock (no system
// call), and charge() adds the sum to the counter as one call. A ProfileTimer
// around every run would spend more in its two getrusage calls than a short
// run takes, so such stages report wall time and per-shard calls only.
// One owner thread per stage; charge() is atomic on the counter.
class ProfileStage {
 public:
  explicit ProfileStage(ProfileCounter* counter) : counter_(counter) {}
  void add(std::chrono::steady_clock::duration d) { sum_ += d; }
  // Charges what was added since the last charge (nothing when nothing ran).
  void charge();

 private:
  ProfileCounter* counter_;
  std::chrono::steady_clock::duration sum_{};
};

// Adds the wall time of its scope to a stage.
class ProfileStageScope {
 public:
  explicit ProfileStageScope(ProfileStage& stage) : stage_(stage), start_(std::chrono::steady_clock::now()) {}
  ~ProfileStageScope() { stage_.add(std::chrono::steady_clock::now() - start_); }
  ProfileStageScope(const ProfileStageScope&) = delete;
  ProfileStageScope& operator=(const ProfileStageScope&) = delete;

 private:
  ProfileStage& stage_;
  std::chrono::steady_clock::time_point start_;
};

// One "%s: %llu calls %llu.%03llu user %llu.%03llu sys %llu.%03llu real" line
// per counter in byte-wise name order, then the "overall:" line. With reset the
// registry is emptied afterwards (no thread may still hold a counter pointer).
void print_profile_counters(std::ostream& out, bool reset);

// The "overall: <peak RSS bytes> mem <user> user <sys> sys <real> real" line:
// process processor times and wall time since process start.
void print_overall_usage(std::ostream& out);

// Every counter line on stderr, each preceded by the prefix (may be null) and
// a tab; no overall line.
void dump_profile_counters(const char* prefix, bool reset);

// Removes the counter of that name; pointers to it become invalid.
void remove_profile_counter(const char* name);
