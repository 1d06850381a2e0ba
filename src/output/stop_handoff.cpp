/*
 * Keeps the registered functions in atomics, which a signal handler can load without a lock.
 */
#include "output/stop_handoff.h"

#include <atomic>

namespace handoff {
namespace {
std::atomic<void (*)(int, const siginfo_t*, bool) noexcept> g_handOn{nullptr};
std::atomic<pid_t (*)() noexcept> g_threadId{nullptr};
}  // namespace

void set(const StopThread& stop) noexcept {
  g_threadId = stop.thread_id;
  // Stored last, so once set_up() is true the thread id function is there too.
  g_handOn = stop.hand_on;
}

bool set_up() noexcept { return g_handOn.load() != nullptr; }

void hand_on(int sig, const siginfo_t* info, bool crash) noexcept {
  if (auto* fn = g_handOn.load()) fn(sig, info, crash);
}

pid_t stop_thread_id() noexcept {
  auto* fn = g_threadId.load();
  return fn ? fn() : 0;
}

}  // namespace handoff
