#include "output/keep_watches.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <cstdlib>
#include <unordered_map>

#include "base/never_destroyed.h"
#include "base/chunk_table.h"
#include "output/keep_claim_side.h"
#include "output/keep_records.h"

namespace keeps::watches {
namespace {

using rec::Id;
using rec::Meta;
using rec::dup_text;

struct Watch {
  char* shown = nullptr;
  char* path = nullptr;  // absolute, as it was at set-up
  bool present = false;  // a file stood there
  Id was;
  off_t size = 0;
  struct timespec mtime {};
  int data = -1;  // an index name's data watch
  std::atomic<bool> claimed{false};
  bool changed = false;  // worked out by say_changed
};

// A cohort script may have tens of thousands of arguments, each with a
// few index names; a put-back reads them without a lock.
ChunkTable<Watch, 1024, 1024> g_watches;
std::atomic<size_t> g_count{0};
std::atomic<bool> g_said{false};

Watch* at(size_t i) { return g_watches.at(i); }

// The watches by entry, and their adding. Taken after the keeps' lock.
std::mutex g_lock;
std::unordered_map<EntryKey, size_t, EntryKeyHash>& by_entry() {
  static NeverDestroyed<std::unordered_map<EntryKey, size_t, EntryKeyHash>> m;
  return *m;
}

void mark(dev_t dev, ino_t ino, const std::string& base, bool claimed) {
  std::lock_guard<std::mutex> hold(g_lock);
  const auto it = by_entry().find({dev, ino, base});
  if (it != by_entry().end()) at(it->second)->claimed.store(claimed, std::memory_order_release);
}

}  // namespace

int add(int folder, const std::string& base, const std::string& shown, int data) {
  Id dir;
  if (!rec::look_fd(folder, &dir)) return -1;
  std::lock_guard<std::mutex> hold(g_lock);
  const EntryKey key{dir.dev, dir.ino, base};
  if (const auto it = by_entry().find(key); it != by_entry().end()) return int(it->second);
  char proc[32];
  rec::proc_fd(proc, folder);
  char link[PATH_MAX];
  const ssize_t n = readlink(proc, link, sizeof link);
  if (n <= 0 || n >= ssize_t(sizeof link) || link[0] != '/') return -1;
  std::string path(link, size_t(n));
  path = (path == "/" ? "" : path) + "/" + base;
  Id id;
  Meta m;
  const bool present = rec::look(folder, base.c_str(), &id, &m);
  if (!present && errno != ENOENT) return -1;
  if (present && !S_ISREG(m.mode)) return -1;  // only files are written behind its back
  const size_t i = g_count.load(std::memory_order_relaxed);
  Watch* const made = g_watches.make(i);
  if (!made) return -1;
  Watch& w = *made;
  std::free(w.shown);
  std::free(w.path);
  w.shown = dup_text(shown);
  w.path = dup_text(path);
  w.present = present;
  w.was = id;
  w.size = m.size;
  w.mtime = m.mtime;
  w.data = data;
  w.claimed.store(false, std::memory_order_relaxed);
  w.changed = false;
  by_entry().emplace(key, i);
  g_count.store(i + 1, std::memory_order_release);
  return int(i);
}

void claimed(dev_t dev, ino_t ino, const std::string& base) { mark(dev, ino, base, true); }
void unclaimed(dev_t dev, ino_t ino, const std::string& base) { mark(dev, ino, base, false); }

bool any() noexcept { return g_count.load(std::memory_order_acquire) > 0; }

void say_changed() noexcept {
  if (g_said.exchange(true)) return;
  rec::Line& line = rec::g_line;
  const size_t n = g_count.load(std::memory_order_acquire);
  for (size_t i = 0; i < n; i++) {
    Watch& w = *at(i);
    w.changed = false;
    if (w.claimed.load(std::memory_order_acquire)) continue;
    Id now;
    Meta m;
    const bool present = rec::look(AT_FDCWD, w.path, &now, &m);
    if (present != w.present) w.changed = true;
    else if (present)
      w.changed = !now.same(w.was) || m.size != w.size || m.mtime.tv_sec != w.mtime.tv_sec ||
                  m.mtime.tv_nsec != w.mtime.tv_nsec;
    // An index counts where its data changed too (a program indexing an
    // input only read is no change of the run's).
    if (w.changed && w.data >= 0) w.changed = at(size_t(w.data))->changed;
    if (!w.changed) continue;
    line << "Changed, not kept: " << w.shown << (present || !w.present ? " (written" : " (removed")
         << " during the run, not through the script's own calls: a program or a C library such as pysam or "
            "sqlite3; to have ";
    // An earlier file is opened to append: that changes no byte of it, so a
    // program that then updates or appends to it finds it whole, and the
    // run keeps a copy. Where there was none, an empty file is all the
    // program can have found.
    if (w.present)
      line << "the run keep its earlier file, open it once from Python first, as open(\"" << w.shown
           << "\", \"ab\").close()";
    else
      line << "a failed run remove it, open it once from Python first, as open(\"" << w.shown << "\", \"wb\").close()";
    line << ", or write a part file and os.replace it onto " << w.shown << ")";
    line.end();
  }
}

void reset() noexcept {
  std::lock_guard<std::mutex> hold(g_lock);
  by_entry().clear();
  g_count.store(0, std::memory_order_release);
  g_said.store(false);
}

}  // namespace keeps::watches
