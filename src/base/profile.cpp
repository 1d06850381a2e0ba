#include "base/profile.h"

#include <sys/resource.h>
#include <sys/time.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <ostream>
#include <string>

namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, ProfileCounter> counters;  // node-based: addresses stay put
};

// Built on first use and never destroyed: counters are looked up from static
// initialisers of other files and may still be charged by threads or static
// destructors running at exit.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

uint64_t tv_us(const timeval& tv) { return uint64_t(tv.tv_sec) * 1000000u + uint64_t(tv.tv_usec); }

uint64_t wall_us() {
  timeval tv;
  if (gettimeofday(&tv, nullptr) != 0) return 0;
  return tv_us(tv);
}

UsageSample make_start_sample() {
  UsageSample s;
  s.real = wall_us();
  return s;
}

const UsageSample process_start = make_start_sample();

// Seconds and milliseconds, truncated.
#define QV_SECS(us) (unsigned long long)((us) / 1000000u), (unsigned long long)((us) % 1000000u / 1000u)

// A line longer than the buffer is cut but still ends with a newline, so the
// next line does not run into it.
void format_line(char (&buf)[1024], const char* name, const ProfileCounter& c) {
  const uint64_t user = c.user.load(std::memory_order_relaxed);
  const uint64_t sys = c.sys.load(std::memory_order_relaxed);
  const uint64_t real = c.real.load(std::memory_order_relaxed);
  const uint64_t calls = c.calls.load(std::memory_order_relaxed);
  int n = snprintf(buf, sizeof buf, "%s: %llu calls %llu.%03llu user %llu.%03llu sys %llu.%03llu real\n", name,
                   (unsigned long long)calls, QV_SECS(user), QV_SECS(sys), QV_SECS(real));
  if (n >= int(sizeof buf)) buf[sizeof buf - 2] = '\n';
}

uint64_t diff(uint64_t end, uint64_t start) { return end > start ? end - start : 0; }

}  // namespace

void sample_usage(UsageSample* s) {
  rusage ru;
  if (getrusage(RUSAGE_THREAD, &ru) == 0) {
    s->user = tv_us(ru.ru_utime);
    s->sys = tv_us(ru.ru_stime);
  } else {
    s->user = s->sys = 0;
  }
  s->real = wall_us();
}

ProfileCounter* get_profile_counter(const char* name) {
  if (!name) return nullptr;  // a timer on it then charges nothing
  Registry& r = registry();
  std::lock_guard<std::mutex> lk(r.mutex);
  return &r.counters.try_emplace(name).first->second;
}

namespace profile_detail {
namespace {

// The innermost measurement running on this thread.
thread_local Frame* tl_frame = nullptr;

// Wall time below a microsecond that this thread still owes each counter:
// a stage of a few hundred nanoseconds per record would otherwise lose most
// of its time to truncation. A counter that loses its slot to another gives
// up its remainder (the slot's pointer is only compared, never followed: the
// counter may be gone).
struct Carry {
  ProfileCounter* counter = nullptr;
  uint32_t ns = 0;
};
constexpr int kCarries = 16;
thread_local Carry tl_carry[kCarries];
thread_local unsigned tl_evict = 0;

void add_real_ns(ProfileCounter* c, uint64_t ns) {
  Carry* slot = nullptr;
  for (Carry& k : tl_carry)
    if (k.counter == c) {
      slot = &k;
      break;
    }
  if (!slot) {
    slot = &tl_carry[tl_evict++ % kCarries];
    slot->counter = c;
    slot->ns = 0;
  }
  const uint64_t total = ns + slot->ns;
  slot->ns = uint32_t(total % 1000);
  if (total >= 1000) c->real.fetch_add(total / 1000, std::memory_order_relaxed);
}

}  // namespace

void end_scope(ProfileCounter* c, uint64_t ns, bool asleep) {
  if (Frame* f = tl_frame) {
    if (asleep) f->asleepNs += ns;
    for (int i = 0; i < f->used; ++i) {
      Frame::Entry& e = f->entries[i];
      if (e.counter == c) {
        ++e.calls;
        e.ns += ns;
        return;
      }
    }
    if (f->used < Frame::kEntries) {
      f->entries[f->used++] = {c, 1, ns, asleep};
      return;
    }
  }
  // No enclosing measurement (or no room in it): wall time and the call.
  c->calls.fetch_add(1, std::memory_order_relaxed);
  add_real_ns(c, ns);
}

}  // namespace profile_detail

ProfileTimer::ProfileTimer(ProfileCounter* counter, bool always) : counter_(counter) {
  if (counter_ || always) {
    sample_usage(&start_);
    frame_.startNs = profile_detail::monotonic_ns();
    frame_.parent = profile_detail::tl_frame;
    profile_detail::tl_frame = &frame_;
    running_ = true;
  }
}

void ProfileTimer::stop() {
  if (!running_) return;
  running_ = false;
  sample_usage(&end_);
  const uint64_t endNs = profile_detail::monotonic_ns();
  // Usually the innermost; a timer stopped before one started inside it is
  // unlinked from the middle, the inner one taking its parent.
  using profile_detail::Frame;
  for (Frame** p = &profile_detail::tl_frame; *p; p = &(*p)->parent)
    if (*p == &frame_) {
      *p = frame_.parent;
      break;
    }
  // A wall clock stepped backwards must not wrap a counter around to 2^64.
  const uint64_t user = diff(end_.user, start_.user), sys = diff(end_.sys, start_.sys);
  if (counter_) {
    counter_->user.fetch_add(user, std::memory_order_relaxed);
    counter_->sys.fetch_add(sys, std::memory_order_relaxed);
    counter_->real.fetch_add(diff(end_.real, start_.real), std::memory_order_relaxed);
    counter_->calls.fetch_add(1, std::memory_order_relaxed);
  }
  // The scopes timed inside take their shares of the processor time: the
  // part of the measurement's wall time (waits left out) they ran for.
  const uint64_t elapsed = diff(endNs, frame_.startNs);
  const uint64_t awake = diff(elapsed, frame_.asleepNs);
  for (int i = 0; i < frame_.used; ++i) {
    const Frame::Entry& e = frame_.entries[i];
    e.counter->calls.fetch_add(e.calls, std::memory_order_relaxed);
    profile_detail::add_real_ns(e.counter, e.ns);
    if (e.asleep || awake == 0) continue;
    const double share = e.ns >= awake ? 1.0 : double(e.ns) / double(awake);
    e.counter->user.fetch_add(uint64_t(double(user) * share + 0.5), std::memory_order_relaxed);
    e.counter->sys.fetch_add(uint64_t(double(sys) * share + 0.5), std::memory_order_relaxed);
  }
  frame_.used = 0;
  frame_.asleepNs = 0;
}

void print_overall_usage(std::ostream& out) {
  uint64_t mem = 0, user = 0, sys = 0, real = 0;
  rusage ru;
  if (getrusage(RUSAGE_SELF, &ru) == 0) {
    mem = uint64_t(ru.ru_maxrss) * 1024u;
    user = diff(tv_us(ru.ru_utime), process_start.user);
    sys = diff(tv_us(ru.ru_stime), process_start.sys);
  }
  const uint64_t now = wall_us();
  if (now != 0) real = diff(now, process_start.real);
  char buf[1024];
  snprintf(buf, sizeof buf, "overall: %llu mem %llu.%03llu user %llu.%03llu sys %llu.%03llu real\n",
           (unsigned long long)mem, QV_SECS(user), QV_SECS(sys), QV_SECS(real));
  out << buf;
}

void print_profile_counters(std::ostream& out, bool reset) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lk(r.mutex);
  char buf[1024];
  for (const auto& [name, c] : r.counters) {
    format_line(buf, name.c_str(), c);
    out << buf;
  }
  print_overall_usage(out);
  if (reset) r.counters.clear();
}

void dump_profile_counters(const char* prefix, bool reset) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lk(r.mutex);
  char buf[1024];
  for (const auto& [name, c] : r.counters) {
    format_line(buf, name.c_str(), c);
    fprintf(stderr, "%s\t%s", prefix ? prefix : "", buf);
  }
  if (reset) r.counters.clear();
}

void remove_profile_counter(const char* name) {
  if (!name) return;
  Registry& r = registry();
  std::lock_guard<std::mutex> lk(r.mutex);
  r.counters.erase(name);
}
