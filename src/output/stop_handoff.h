// The one way a signal handler (a crash's, the park's) reaches the stop
// thread: a signal another process sent is handed on to it, which ends the
// run as a stop does. Registered by the stop thread's set-up, so the
// handlers never call into it otherwise and it may call them.
#pragma once

#include <signal.h>
#include <sys/types.h>

namespace handoff {

struct StopThread {
  // Hands signal `sig` on (a crash signal when `crash`); returns when the
  // handler is to return. Async-signal-safe.
  void (*hand_on)(int sig, const siginfo_t* info, bool crash) noexcept;
  // The stop thread's own id, 0 before it runs. Async-signal-safe.
  pid_t (*thread_id)() noexcept;
};

// Once, by the stop thread's set-up.
void set(const StopThread& stop) noexcept;
// True once set: a process without a stop thread ends a handed-on signal
// where it lands.
bool set_up() noexcept;
// What set() registered; hand_on() does nothing and thread_id() gives 0
// before it.
void hand_on(int sig, const siginfo_t* info, bool crash) noexcept;
pid_t stop_thread_id() noexcept;

}  // namespace handoff
