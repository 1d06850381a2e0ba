// The process task pool.
//
// Tasks queue by nesting level: a task submitted from inside a running task
// lands one level deeper than the task itself. A thread that waits for its own
// subtasks helps by running queued tasks, but only of its own level or deeper,
// deepest first. That way a waiting task never picks up unrelated shallower
// work (another walker's shard) that could itself wait behind us, the stack
// grows by at most one task frame per level, and finishing started work takes
// precedence over starting new work.
//
// Typical use inside a task:
//   std::vector<std::future<void>> futs;
//   for (...) futs.push_back(pool->submit([&, i] { work(i); }));
//   pool->wait(futs.begin(), futs.end());   // rethrows the first failure
//
// Lifecycle: construct; add_thread() any number of times; enqueue/submit from
// any thread; join() before destruction (join runs everything still queued and
// leaves the pool ready for new threads).
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <exception>
#include <future>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

struct ProfileCounter;

class thread_coop {
 public:
  using task_type = std::packaged_task<void()>;
  static constexpr int kLevels = 8;

  // idle_counter (may be null) is charged with the time pool threads sleep
  // waiting for work; the driver passes get_profile_counter("idle").
  explicit thread_coop(ProfileCounter* idle_counter = nullptr);
  // Still-queued tasks are dropped: their futures report broken_promise.
  // Destroying a pool whose threads were not joined terminates the process.
  ~thread_coop();
  thread_coop(const thread_coop&) = delete;
  thread_coop& operator=(const thread_coop&) = delete;

  // Queues the task at the calling thread's nesting level. Aborts when called
  // from the deepest level (a program error: nesting is bounded by kLevels).
  void enqueue(task_type&& task);

  // Wraps fn (no arguments; any result is discarded) in a task, queues it like
  // enqueue() and returns the future of its completion. An exception thrown by
  // fn is stored in the future.
  template <class F>
  std::future<void> submit(F&& fn) {
    task_type task(std::forward<F>(fn));
    std::future<void> fut = task.get_future();
    enqueue(std::move(task));
    return fut;
  }

  // Runs queued tasks of the caller's level or deeper on the calling thread,
  // deepest first, until none is found. timeout_ms 0: only what is queued now;
  // positive: each search may sleep that long for a new task; negative: sleep
  // until the pool shuts down (pool threads only).
  void run_tasks(int timeout_ms);

  // For each future in order: help with queued work (run_tasks(0)), then block
  // until it is ready and take its result. The first stored exception is
  // rethrown at once; later futures are left untouched.
  template <class It>
  void wait(It first, It last) {
    for (; first != last; ++first) {
      run_tasks(0);
      first->get();
    }
  }

  // The same, but every future is waited on before the first stored
  // exception is rethrown: for tasks that write into the caller's frame,
  // which must not unwind while any of them still runs.
  template <class It>
  void wait_all(It first, It last) {
    std::exception_ptr failure;
    for (; first != last; ++first) {
      run_tasks(0);
      try {
        first->get();
      } catch (...) {
        if (!failure) failure = std::current_exception();
      }
    }
    if (failure) std::rethrow_exception(failure);
  }

  // Starts one more pool thread: it runs fn, then serves the queues until the
  // pool shuts down. An exception escaping fn terminates the process.
  void add_thread(std::function<void()> fn);

  // Gives up the owner's share, waits for every pool thread to finish its
  // function and drain the queues, and resets the pool to its built state.
  void join();

  // Shutdown signal for loops around run_tasks: from now until join() returns,
  // a search of run_tasks with a positive timeout that finds no task returns
  // at once instead of sleeping out its round (sleeping ones are woken).
  void wake_all();

  // Pool threads started and not yet joined.
  int thread_count() const;

  // The calling thread's nesting level: 0 outside any pool task.
  static int nesting_level();

  // A hint, read without the lock: threads looking for work beyond the tasks
  // already queued. Work that the caller can as well do itself is worth
  // queuing only while this is positive; otherwise it would only wait in the
  // queue, and every hand-over takes the queue lock that all threads share.
  int spare_threads() const {
    return waiting_.load(std::memory_order_relaxed) - queued_.load(std::memory_order_relaxed);
  }

 private:
  bool fetch(task_type& out, int timeout_ms);
  bool take_locked(task_type& out, int level);
  void thread_main(std::function<void()> fn);

  std::list<std::thread> threads_;
  int active_ = 1;
  bool woken_ = false;  // set by wake_all, cleared by join; under mutex_
  std::atomic<int> thread_count_{0};
  // Lowest level of any thread asleep for work since the last wake-up, or
  // kLevels: a new task wakes sleepers only when some sleeper may take it.
  int lowest_waiting_ = kLevels;
  std::deque<task_type> taskq_[kLevels];
  std::mutex mutex_;
  std::condition_variable cond_;
  ProfileCounter* idle_counter_;
  // Tasks in all queues; changed under mutex_, read without it as a hint so
  // that helping waits and idle threads need not take the lock to see nothing.
  std::atomic<int> queued_{0};
  // Threads inside a search for work that may sleep (not helping waits).
  std::atomic<int> waiting_{0};
};
