#include "algo/python/running_threads.h"

#include <Python.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "output/thread_park.h"

namespace pyscript {
namespace {

// The threads, each with how many RunningScript it holds. A leaf lock:
// nothing is taken under it, and no thread is parked while it holds it
// (stopRunningScripts copies the ids and lets go of it first).
std::mutex g_lock;
std::unordered_map<pid_t, int>& running() {
  static auto* m = new std::unordered_map<pid_t, int>;
  return *m;
}

pid_t this_thread() {
  static thread_local const pid_t tid = pid_t(syscall(SYS_gettid));
  return tid;
}

}  // namespace

RunningScript::RunningScript() noexcept : entered_(false) {
  try {
    const std::lock_guard<std::mutex> hold(g_lock);
    ++running()[this_thread()];
    entered_ = true;
  } catch (const std::bad_alloc&) {
    // Not counted: a thread the put-back cannot stop, as before there was
    // a count.
  }
}

RunningScript::~RunningScript() {
  if (!entered_) return;
  const std::lock_guard<std::mutex> hold(g_lock);
  const auto it = running().find(this_thread());
  if (it != running().end() && --it->second == 0) running().erase(it);
}

void stopRunningScripts(bool lockHeld) noexcept {
  std::vector<pid_t> tids;
  try {
    {
      const std::lock_guard<std::mutex> hold(g_lock);
      tids.reserve(running().size());
      for (const auto& [tid, n] : running())
        if (tid != this_thread()) tids.push_back(tid);
    }
    // The threads the scripts started, by their thread states: each is
    // made for its thread, which records its own id in it as it starts.
    // Their lists change only under the interpreter lock, held here.
    if (lockHeld) {
      PyInterpreterState* first = PyInterpreterState_Main();
      for (PyInterpreterState* i = PyInterpreterState_Head(); i; i = PyInterpreterState_Next(i)) {
        if (i == first) continue;
        for (PyThreadState* t = PyInterpreterState_ThreadHead(i); t; t = PyThreadState_Next(t))
          if (t->native_thread_id != 0 && pid_t(t->native_thread_id) != this_thread())
            tids.push_back(pid_t(t->native_thread_id));
      }
    }
  } catch (const std::bad_alloc&) {
  }
  if (!tids.empty()) park::these(tids.data(), tids.size());
}

}  // namespace pyscript
