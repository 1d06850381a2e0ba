// A static object that is made once and never destroyed: what a signal
// handler, the stop thread or a thread a script left running may still use
// while exit() runs the static destructors. Made in static storage, not on
// the heap: a heap block whose only pointer the compiler may drop is one a
// sanitized build's leak checker reports at every exit.
#pragma once

#include <new>
#include <utility>

template <class T>
class NeverDestroyed {
 public:
  template <class... Args>
  explicit NeverDestroyed(Args&&... args) {
    new (storage_) T(std::forward<Args>(args)...);
  }
  NeverDestroyed(const NeverDestroyed&) = delete;
  NeverDestroyed& operator=(const NeverDestroyed&) = delete;
  T& get() noexcept { return *std::launder(reinterpret_cast<T*>(storage_)); }
  T* operator->() noexcept { return &get(); }
  T& operator*() noexcept { return get(); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};
