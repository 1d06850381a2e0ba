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

ProfileTimer::ProfileTimer(ProfileCounter* counter) : counter_(counter) {
  if (counter_) {
    sample_usage(&start_);
    running_ = true;
  }
}

void ProfileTimer::stop() {
  if (!running_ || !counter_) return;
  sample_usage(&end_);
  // A wall clock stepped backwards (or a stop on another thread) must not
  // wrap a counter around to 2^64.
  counter_->user.fetch_add(diff(end_.user, start_.user), std::memory_order_relaxed);
  counter_->sys.fetch_add(diff(end_.sys, start_.sys), std::memory_order_relaxed);
  counter_->real.fetch_add(diff(end_.real, start_.real), std::memory_order_relaxed);
  counter_->calls.fetch_add(calls_, std::memory_order_relaxed);
  running_ = false;
}

void ProfileStage::charge() {
  if (!counter_ || sum_.count() <= 0) return;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(sum_).count();
  counter_->real.fetch_add(uint64_t(us), std::memory_order_relaxed);
  counter_->calls.fetch_add(1, std::memory_order_relaxed);
  sum_ = {};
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
