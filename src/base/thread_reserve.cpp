#include "base/thread_reserve.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/signal_stack.h"

struct reserved_thread::Job {
  std::function<void()> fn;
  std::mutex mutex;
  std::condition_variable cond;
  bool done = false;
};

namespace {

// The reserve of one process. Never destroyed: a run that ends through
// exit() with threads still parked must not have their std::thread objects
// destroyed joinable (that would terminate the process on its way out).
struct Reserve {
  std::mutex mutex;
  std::condition_variable cond;
  std::list<std::thread> threads;                          // under mutex
  std::deque<std::shared_ptr<reserved_thread::Job>> jobs;  // under mutex
  int idle = 0;      // threads free for a job not yet queued; under mutex
  int claims = 0;    // under mutex
  bool stopping = false;
};

Reserve& reserve() {
  static Reserve* r = new Reserve;
  return *r;
}

void worker(Reserve* r) {
  const SignalStack stack;
  for (;;) {
    std::shared_ptr<reserved_thread::Job> job;
    {
      std::unique_lock<std::mutex> lk(r->mutex);
      r->cond.wait(lk, [r] { return r->stopping || !r->jobs.empty(); });
      if (r->jobs.empty()) return;
      job = std::move(r->jobs.front());
      r->jobs.pop_front();
    }
    try {
      job->fn();
    } catch (...) {
      // As with std::thread: nobody could receive the exception.
      std::terminate();
    }
    job->fn = nullptr;  // what it captured goes now, not at the next job
    {
      std::lock_guard<std::mutex> lk(r->mutex);
      ++r->idle;
    }
    std::lock_guard<std::mutex> lk(job->mutex);
    job->done = true;
    job->cond.notify_all();
  }
}

}  // namespace

resource_refused thread_refused(int error) {
  return resource_refused(std::string("the system refused a thread: ") + std::strerror(error));
}

namespace thread_reserve {

void claim(int n) {
  Reserve& r = reserve();
  std::lock_guard<std::mutex> lk(r.mutex);
  r.claims += n;
}

int claimed() {
  Reserve& r = reserve();
  std::lock_guard<std::mutex> lk(r.mutex);
  return r.claims;
}

void park(std::function<void()> first) {
  Reserve& r = reserve();
  std::lock_guard<std::mutex> lk(r.mutex);
  Reserve* rp = &r;
  r.threads.emplace_back([rp, first = std::move(first)] {
    if (first) first();
    worker(rp);
  });
  ++r.idle;
}

int parked() {
  Reserve& r = reserve();
  std::lock_guard<std::mutex> lk(r.mutex);
  return r.idle;
}

void release_all() {
  Reserve& r = reserve();
  std::list<std::thread> threads;
  {
    std::lock_guard<std::mutex> lk(r.mutex);
    r.stopping = true;
    r.cond.notify_all();
    threads.swap(r.threads);
  }
  for (std::thread& t : threads) t.join();
  std::lock_guard<std::mutex> lk(r.mutex);
  r.stopping = false;
  r.idle = 0;
  r.claims = 0;
}

}  // namespace thread_reserve

reserved_thread::reserved_thread(std::function<void()> fn) : job_(std::make_shared<Job>()) {
  job_->fn = std::move(fn);
  Reserve& r = reserve();
  std::lock_guard<std::mutex> lk(r.mutex);
  if (r.idle == 0) {
    // Nothing was set aside: ask the system now, and say plainly when it
    // says no (std::thread's own error reads "Resource temporarily
    // unavailable" with no hint of what was being made).
    try {
      Reserve* rp = &r;
      r.threads.emplace_back([rp] { worker(rp); });
    } catch (const std::system_error& e) {
      job_.reset();
      throw thread_refused(e.code().value());
    } catch (const std::bad_alloc&) {
      job_.reset();
      throw thread_refused(ENOMEM);
    }
  } else {
    --r.idle;
  }
  r.jobs.push_back(job_);
  r.cond.notify_all();
}

reserved_thread::~reserved_thread() {
  if (job_) std::terminate();
}

reserved_thread::reserved_thread(reserved_thread&& other) noexcept : job_(std::move(other.job_)) {}

reserved_thread& reserved_thread::operator=(reserved_thread&& other) noexcept {
  if (job_) std::terminate();
  job_ = std::move(other.job_);
  return *this;
}

void reserved_thread::join() {
  if (!job_) throw std::system_error(std::make_error_code(std::errc::invalid_argument));
  {
    std::unique_lock<std::mutex> lk(job_->mutex);
    job_->cond.wait(lk, [this] { return job_->done; });
  }
  job_.reset();
}
