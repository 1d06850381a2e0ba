// Threads a run keeps for long loops beside the task pool: the merger, a
// background file writer. A loop that blocks for the whole run cannot be a
// pool task (it would hold a pool thread, and at one thread starve the very
// tasks it waits for), so it needs a thread of its own; asking the system
// for it in the middle of the work would turn a refusal into a failed run
// with half-written outputs. Instead the parts of a run that will need such a
// thread claim it while the run is set up, the driver starts that many
// parked threads together with the pool, and `reserved_thread` hands one out.
//
// Without parked threads (a program that claimed none, a unit test) a
// `reserved_thread` starts a new thread, and a refusal is raised as
// `resource_refused` naming the system's reason.
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

// The system refused a thread or memory the run needed: a limit of the
// machine or of the user (ulimit -u, ulimit -v), not a fault of the data.
class resource_refused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The system's refusal of a thread, with its reason (an errno value).
resource_refused thread_refused(int error);

namespace thread_reserve {

// Set-up: n more threads the run will need beside the pool.
void claim(int n = 1);
// Threads claimed so far.
int claimed();

// Starts one parked thread. `first` runs on it before it parks (the driver
// makes the thread's buffers there). Raises what std::thread raises when the
// system refuses the thread.
void park(std::function<void()> first);
// Threads parked and not yet handed out.
int parked();

// Ends every parked thread and waits for it; the threads handed out must be
// joined first. Claims are cleared too.
void release_all();

}  // namespace thread_reserve

// Runs a function on a parked thread, or on a new one when none is parked.
// Like std::thread, it must be joined before it is destroyed, and an
// exception escaping the function ends the process.
class reserved_thread {
 public:
  reserved_thread() = default;
  // Raises resource_refused when no thread was parked and the system refuses
  // a new one.
  explicit reserved_thread(std::function<void()> fn);
  ~reserved_thread();
  reserved_thread(reserved_thread&& other) noexcept;
  reserved_thread& operator=(reserved_thread&& other) noexcept;
  reserved_thread(const reserved_thread&) = delete;
  reserved_thread& operator=(const reserved_thread&) = delete;

  bool joinable() const { return job_ != nullptr; }
  // Waits until the function has returned.
  void join();

  struct Job;

 private:
  std::shared_ptr<Job> job_;
};
