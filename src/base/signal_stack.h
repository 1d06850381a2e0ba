// An alternate stack for the signal handlers of the calling thread, so a
// fatal signal's handler still runs when the thread has used up its own
// stack (a recursion too deep): the crash handler then ends the run as any
// crash ends it. Every thread the driver starts takes one for its whole
// life, and so does every thread a script's Python code starts
// (algo/python/script_threads.h); a thread that already has one keeps it.
#pragma once

#include <cstddef>

class SignalStack {
 public:
  // Sets a stack of max(64 KiB, 4 x the system's minimum) for the calling
  // thread's handlers, with a guard page below it. Nothing where the thread
  // has one already or the memory is refused (its handlers then run on its
  // own stack, as before).
  SignalStack() noexcept;
  // Unsets it (SS_DISABLE) before its memory goes: the thread may go on a
  // while (thread-local destructors) and must not take a signal on freed
  // memory.
  ~SignalStack();
  SignalStack(const SignalStack&) = delete;
  SignalStack& operator=(const SignalStack&) = delete;

  // The size of each such stack, without its guard page.
  static size_t size() noexcept;

 private:
  void* map_ = nullptr;
  size_t mapped_ = 0;
};
