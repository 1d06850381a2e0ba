#include "base/thread_coop.h"

#include <errno.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "base/profile.h"
#include "base/signal_stack.h"

namespace {
// Nesting level of the calling thread: raised by one while it runs a task.
thread_local int nested = 0;

// Keeps the nesting level right even when running a task slot throws.
struct NestGuard {
  NestGuard() { ++nested; }
  ~NestGuard() { --nested; }
};

// The queue lock is held for a few instructions at a time but taken by every
// pool thread for every task: a short spin before blocking in the kernel
// saves a sleep and a wake-up when it is contended.
void lock_spinning(std::mutex& m) {
  for (int i = 0; i < 64; ++i) {
    if (m.try_lock()) return;
    __builtin_ia32_pause();
  }
  m.lock();
}
}  // namespace

thread_coop::thread_coop(ProfileCounter* idle_counter) : idle_counter_(idle_counter) {}

thread_coop::~thread_coop() {
  // A pool thread still running would touch the queues we are about to free.
  for (auto& t : threads_)
    if (t.joinable()) std::terminate();
  // The deques free their tasks; a packaged task destroyed unrun makes its
  // future report broken_promise, which wakes anyone blocked on it.
}

int thread_coop::nesting_level() { return nested; }

void thread_coop::enqueue(task_type&& task) {
  // Checked in every build type: an out-of-range level would index past the
  // queues, and a task nesting this deep means unbounded recursion somewhere.
  if (!(nested < kLevels)) {
    fprintf(stderr, "%s: %s:%d: %s: Assertion `%s' failed.\n", program_invocation_short_name,
            "src/base/thread_coop.cpp", __LINE__, "void thread_coop::enqueue(thread_coop::task_type&&)",
            "nested < (int)taskq.size()");
    fflush(stderr);
    abort();
  }
  // An empty task would only fail later on whatever pool thread picks it up,
  // taking the process down there; refuse it here, where the caller can see.
  if (!task.valid()) throw std::future_error(std::future_errc::no_state);
  const int level = nested;
  lock_spinning(mutex_);
  std::lock_guard<std::mutex> lk(mutex_, std::adopt_lock);
  // Notified under the lock: once it is released, a waiter may complete the
  // task and the owner may destroy the pool before a late notify ran.
  if (lowest_waiting_ <= level) {
    cond_.notify_all();
    lowest_waiting_ = kLevels;
  }
  taskq_[level].push_back(std::move(task));
  queued_.fetch_add(1, std::memory_order_relaxed);
}

bool thread_coop::take_locked(task_type& out, int level) {
  for (int l = kLevels - 1; l >= level; --l) {
    auto& q = taskq_[l];
    if (!q.empty()) {
      out = std::move(q.front());
      q.pop_front();
      queued_.fetch_sub(1, std::memory_order_relaxed);
      return true;
    }
  }
  return false;
}

bool thread_coop::fetch(task_type& out, int timeout_ms) {
  using clock = std::chrono::steady_clock;
  const int level = nested;
  if (timeout_ms == 0) {
    // Helping waits call this once per future; most find nothing.
    if (queued_.load(std::memory_order_relaxed) == 0) return false;
    lock_spinning(mutex_);
    std::lock_guard<std::mutex> lk(mutex_, std::adopt_lock);
    return take_locked(out, level);
  }
  struct WaitingGuard {
    std::atomic<int>& n;
    explicit WaitingGuard(std::atomic<int>& c) : n(c) { n.fetch_add(1, std::memory_order_relaxed); }
    ~WaitingGuard() { n.fetch_sub(1, std::memory_order_relaxed); }
  } waiting(waiting_);
  clock::time_point deadline{};
  if (timeout_ms > 0) deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
  {
    lock_spinning(mutex_);
    std::lock_guard<std::mutex> lk(mutex_, std::adopt_lock);
    if (take_locked(out, level)) return true;
    if (active_ <= 0) return false;
  }
  // Work often arrives within microseconds of running dry (a producer
  // submitting a batch); a short spin avoids a sleep and a broadcast wake-up.
  for (int i = 0; i < 1000 && queued_.load(std::memory_order_relaxed) == 0; ++i) __builtin_ia32_pause();
  if (queued_.load(std::memory_order_relaxed) != 0) {
    lock_spinning(mutex_);
    std::lock_guard<std::mutex> lk(mutex_, std::adopt_lock);
    if (take_locked(out, level)) return true;
  }
  // The timer is sampled outside the lock (declared before it, so it also
  // stops after the lock is released). A wait: only the wall clock is read,
  // and a sleeping thread takes no share of processor time.
  ProfileScope idle(idle_counter_, ProfileScope::kWait);
  lock_spinning(mutex_);
  std::unique_lock<std::mutex> lk(mutex_, std::adopt_lock);
  for (;;) {
    if (take_locked(out, level)) return true;
    if (timeout_ms > 0 && (woken_ || clock::now() >= deadline)) return false;
    if (active_ <= 0) return false;
    lowest_waiting_ = std::min(lowest_waiting_, level);
    if (timeout_ms > 0)
      cond_.wait_until(lk, deadline);
    else
      cond_.wait_for(lk, std::chrono::seconds(3600));
  }
}

void thread_coop::run_tasks(int timeout_ms) {
  task_type task;
  while (fetch(task, timeout_ms)) {
    {
      NestGuard g;
      task();
    }
    // Release what the callable captured now, not when the next task arrives.
    task = task_type();
  }
}

void thread_coop::thread_main(std::function<void()> fn) {
  const SignalStack stack;
  fn();
  {
    std::lock_guard<std::mutex> lk(mutex_);
    if (--active_ <= 0) cond_.notify_all();
  }
  run_tasks(-1);
}

void thread_coop::add_thread(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lk(mutex_);
    ++active_;
  }
  try {
    threads_.emplace_back(&thread_coop::thread_main, this, std::move(fn));
    thread_count_.fetch_add(1, std::memory_order_relaxed);
  } catch (...) {
    // No thread will ever give this share back; without undoing it join()
    // would wait forever.
    std::lock_guard<std::mutex> lk(mutex_);
    --active_;
    throw;
  }
}

void thread_coop::wake_all() {
  std::lock_guard<std::mutex> lk(mutex_);
  woken_ = true;
  cond_.notify_all();
}

int thread_coop::thread_count() const { return thread_count_.load(std::memory_order_relaxed); }

void thread_coop::join() {
  {
    std::lock_guard<std::mutex> lk(mutex_);
    if (--active_ <= 0) cond_.notify_all();
  }
  for (auto& t : threads_) t.join();
  threads_.clear();
  thread_count_.store(0, std::memory_order_relaxed);
  std::lock_guard<std::mutex> lk(mutex_);
  woken_ = false;
  ++active_;
}
