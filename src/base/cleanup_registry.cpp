#include "base/cleanup_registry.h"

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>

namespace cleanup {
namespace {

// Slot states. Only add() takes a free slot (under the mutex); the other
// transitions are compare-and-swap on the slot alone, so remove_all needs no
// lock and never races a drop() into a freed path.
enum : int { kFree = 0, kBusy = 1, kActive = 2, kRemoved = 3 };

struct Slot {
  std::atomic<int> state{kFree};
  std::atomic<uint32_t> generation{0};
  int kind = kFile;
  char* path = nullptr;
};

constexpr int kChunkSize = 256;
constexpr int kChunks = 1024;

// Chunks are made on demand and never freed, so a pointer once seen stays valid.
std::atomic<Slot*> g_chunks[kChunks];
std::mutex g_mutex;
int g_hint = 0;

Slot* slot_at(int i) {
  Slot* c = g_chunks[i / kChunkSize].load(std::memory_order_acquire);
  return c ? c + i % kChunkSize : nullptr;
}

void release(Slot* s) {
  free(s->path);
  s->path = nullptr;
  s->state.store(kFree, std::memory_order_release);
}

int remove_tree_entry(const char* path, const struct stat*, int, struct FTW*) {
  ::remove(path);
  return 0;
}

}  // namespace

int64_t add(const std::string& path, Kind kind) {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (int n = 0; n < kChunks * kChunkSize; n++) {
    int i = (g_hint + n) % (kChunks * kChunkSize);
    Slot* s = slot_at(i);
    if (!s) {
      auto* chunk = new Slot[kChunkSize];
      g_chunks[i / kChunkSize].store(chunk, std::memory_order_release);
      s = chunk + i % kChunkSize;
    }
    if (s->state.load(std::memory_order_acquire) != kFree) continue;
    s->state.store(kBusy, std::memory_order_relaxed);
    s->path = strdup(path.c_str());
    if (!s->path) {
      s->state.store(kFree, std::memory_order_release);
      throw std::bad_alloc();
    }
    s->kind = kind;
    uint32_t gen = s->generation.fetch_add(1, std::memory_order_relaxed) + 1;
    s->state.store(kActive, std::memory_order_release);
    g_hint = (i + 1) % (kChunks * kChunkSize);
    return int64_t(gen) << 32 | int64_t(i + 1);
  }
  throw std::runtime_error("Too many temporary files to keep track of: " + path);
}

void drop(int64_t id) noexcept {
  std::lock_guard<std::mutex> lock(g_mutex);
  int i = int(id & 0xffffffff) - 1;
  if (id <= 0 || i < 0 || i >= kChunks * kChunkSize) return;
  Slot* s = slot_at(i);
  if (!s) return;
  int expect = kActive;
  if (s->generation.load(std::memory_order_acquire) != uint32_t(id >> 32)) return;
  if (!s->state.compare_exchange_strong(expect, kBusy, std::memory_order_acq_rel)) return;
  release(s);
}

void drop_path(const std::string& path) noexcept {
  // Under the mutex no other add/drop frees a path being compared.
  std::lock_guard<std::mutex> lock(g_mutex);
  for (int i = 0; i < kChunks * kChunkSize; i++) {
    Slot* s = slot_at(i);
    if (!s) {
      i += kChunkSize - 1 - i % kChunkSize;
      continue;
    }
    if (s->state.load(std::memory_order_acquire) != kActive || strcmp(s->path, path.c_str()) != 0) continue;
    int expect = kActive;
    if (s->state.compare_exchange_strong(expect, kBusy, std::memory_order_acq_rel)) release(s);
  }
}

// Only regular files are ever unlinked: an output named /dev/null, a FIFO or
// a user's symlink is something the user had, not something the run made.
// lstat and unlink are both async-signal-safe.
void unlink_regular(const char* path) noexcept {
  struct stat st;
  if (::lstat(path, &st) == 0 && S_ISREG(st.st_mode)) ::unlink(path);
}

void remove(const std::string& path) noexcept {
  if (path.empty() || path == "-") return;
  unlink_regular(path.c_str());
  drop_path(path);
}

void remove_all(bool signal_safe) noexcept {
  // Outside a signal handler the lock keeps drop_path from reading a path
  // freed here; a handler must not wait on it, and frees nothing.
  std::unique_lock<std::mutex> lock(g_mutex, std::defer_lock);
  if (!signal_safe) lock.lock();
  static const int kOrder[] = {kFile, kTree, kEmptyDir};
  for (int kind : kOrder) {
    for (int i = 0; i < kChunks * kChunkSize; i++) {
      Slot* s = slot_at(i);
      if (!s) {
        i += kChunkSize - 1 - i % kChunkSize;  // a missing chunk: skip it
        continue;
      }
      if (s->kind != kind || s->state.load(std::memory_order_acquire) != kActive) continue;
      int expect = kActive;
      if (!s->state.compare_exchange_strong(expect, kRemoved, std::memory_order_acq_rel)) continue;
      if (kind == kFile) {
        unlink_regular(s->path);
      } else if (kind == kTree && !signal_safe) {
        nftw(s->path, remove_tree_entry, 16, FTW_DEPTH | FTW_PHYS);
      } else {
        ::rmdir(s->path);
      }
      // A signal handler must not free; the process ends right after anyway.
      if (!signal_safe) release(s);
    }
  }
}

void keep_all() noexcept {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (int i = 0; i < kChunks * kChunkSize; i++) {
    Slot* s = slot_at(i);
    if (!s) continue;
    int expect = kActive;
    if (s->state.compare_exchange_strong(expect, kBusy, std::memory_order_acq_rel)) release(s);
  }
}

int count() noexcept {
  int n = 0;
  for (int i = 0; i < kChunks * kChunkSize; i++) {
    Slot* s = slot_at(i);
    if (s && s->state.load(std::memory_order_acquire) == kActive) n++;
  }
  return n;
}

}  // namespace cleanup
