// Named profiling counters: how often a stage runs and how much processor and
// wall time it takes, summed over every thread that ran it.
//
//   static ProfileCounter* pc = get_profile_counter("assemble");
//   { ProfileTimer t(pc); ... }   // one call, times charged when t leaves scope
//
// Timers only do atomic additions on their counter, so any number of threads
// may time the same stage at once without taking a lock. Per-record and
// per-block stages use a ProfileScope (below), which reads only the clock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <iosfwd>

#include <time.h>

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

// Times of a scope are charged in one of two ways, by one mechanism:
//
// - A ProfileTimer reads the thread's processor times (a getrusage system
//   call, about a microsecond) and the clocks at both ends. It is meant for a
//   window, a region build, a shard or anything of that size or larger.
// - A ProfileScope reads only the monotonic clock (tens of nanoseconds): for
//   a stage that runs once per record or per block, whose own run may be
//   shorter than two system calls. It charges one call and its wall time. Its
//   processor times are a share of those of the innermost ProfileTimer (or
//   ProfileRegion) running on its thread when it ends: each scope counter
//   timed inside gets the enclosing measurement's user and system time in
//   proportion to its wall time there; the rest stays with the enclosing
//   counter, which charges its own measurement whole, as any enclosing scope
//   does. A scope with no enclosing measurement on its thread charges wall
//   time and calls only.
//
// Each counter's calls are the scopes entered, whichever kind. A timer is
// started and stopped on one thread; scopes of either kind nest freely.

namespace profile_detail {
// What the ProfileScopes that ended inside one enclosing measurement added,
// charged to their counters when the measurement ends.
struct Frame {
  static constexpr int kEntries = 16;
  struct Entry {
    ProfileCounter* counter;
    uint64_t calls;
    uint64_t ns;
    bool asleep;  // a wait: no processor time of its own
  };
  Frame* parent = nullptr;
  uint64_t startNs = 0;   // monotonic
  uint64_t asleepNs = 0;  // wall time of the waits inside
  int used = 0;
  Entry entries[kEntries];
};

inline uint64_t monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);  // no system call (vDSO)
  return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}
// Adds one call of `ns` nanoseconds to the counter through the innermost
// enclosing measurement of the thread, or straight to the counter.
void end_scope(ProfileCounter* counter, uint64_t ns, bool asleep);
}  // namespace profile_detail

// Starts timing on construction when the counter is non-null; a null counter
// makes a timer that charges nothing. stop() charges once (one call, the
// three differences, and the shares of the scopes timed inside); the
// destructor stops a timer that is still running.
class ProfileTimer {
 public:
  explicit ProfileTimer(ProfileCounter* counter) : ProfileTimer(counter, false) {}
  ~ProfileTimer() { stop(); }
  ProfileTimer(const ProfileTimer&) = delete;
  ProfileTimer& operator=(const ProfileTimer&) = delete;

  void stop();

 protected:
  // With `always`, measures even without a counter (ProfileRegion).
  ProfileTimer(ProfileCounter* counter, bool always);

  ProfileCounter* counter_;
  UsageSample start_;
  bool running_ = false;
  UsageSample end_;

 private:
  profile_detail::Frame frame_;
};

// A measurement that is taken whether or not it has a counter, and whose
// samples the owner reads after stop(): the walker's shard, which reports
// its usage itself and is the enclosing measurement of every scope timed in
// the shard outside a tighter one.
class ProfileRegion : public ProfileTimer {
 public:
  explicit ProfileRegion(ProfileCounter* counter = nullptr) : ProfileTimer(counter, true) {}
  const UsageSample& begin() const { return start_; }
  const UsageSample& end() const { return end_; }
};

// One call of a per-record or per-block stage: only the monotonic clock is
// read (see above). A null counter charges nothing.
class ProfileScope {
 public:
  // A wait (a thread asleep) is charged wall time only, and its time is left
  // out of the enclosing measurement's wall time when shares are taken.
  enum Kind { kWork, kWait };
  explicit ProfileScope(ProfileCounter* counter, Kind kind = kWork)
      : counter_(counter), kind_(kind), start_(counter ? profile_detail::monotonic_ns() : 0) {}
  ~ProfileScope() {
    if (counter_) profile_detail::end_scope(counter_, profile_detail::monotonic_ns() - start_, kind_ == kWait);
  }
  ProfileScope(const ProfileScope&) = delete;
  ProfileScope& operator=(const ProfileScope&) = delete;

 private:
  ProfileCounter* counter_;
  Kind kind_;
  uint64_t start_;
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
