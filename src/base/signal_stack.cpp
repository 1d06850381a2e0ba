/*
 * Gives the calling thread an alternate signal stack out of its own mapping and takes it back at
 * the end. The mapping is one page longer than size(), and that lowest page is made inaccessible.
 * map_ is set only once every step has succeeded, so the destructor leaves alone a stack this
 * object did not install.
 */
#include "base/signal_stack.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

size_t SignalStack::size() noexcept {
  const long minimum = sysconf(_SC_MINSIGSTKSZ);
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  // A failed sysconf (-1) counts as 0 here. A minimum of 20000 with 4096-byte pages gives 80000,
  // rounded up below to 81920.
  size_t want = std::max<size_t>(64 * 1024, minimum > 0 ? 4 * size_t(minimum) : 0);
  return (want + page - 1) / page * page;
}

SignalStack::SignalStack() noexcept {
  stack_t now;
  if (sigaltstack(nullptr, &now) != 0 || !(now.ss_flags & SS_DISABLE)) return;
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  const size_t bytes = size();
  void* map = mmap(nullptr, bytes + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (map == MAP_FAILED) return;
  // Stacks grow down: the guard page below catches a handler that needs
  // more, by a fault the kernel then ends the process with.
  if (mprotect(map, page, PROT_NONE) != 0) {
    munmap(map, bytes + page);
    return;
  }
  stack_t s{};
  s.ss_sp = static_cast<char*>(map) + page;
  s.ss_size = bytes;
  s.ss_flags = 0;
  if (sigaltstack(&s, nullptr) != 0) {
    munmap(map, bytes + page);
    return;
  }
  map_ = map;
  mapped_ = bytes + page;
}

SignalStack::~SignalStack() {
  if (!map_) return;
  stack_t s{};
  s.ss_flags = SS_DISABLE;
  sigaltstack(&s, nullptr);
  munmap(map_, mapped_);
}
