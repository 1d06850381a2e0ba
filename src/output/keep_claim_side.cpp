/*
 * Slots and folders are filled past the published count and become visible when the count is
 * raised, so a put-back that interrupts a claim sees whole entries or none. Clearing lowers the
 * counts and frees nothing; the old texts go when their entry is reused. The name functions keep a
 * cut name's full text in a list file, created before the kept name it explains.
 */
#include "output/keep_claim_side.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "output/cleanup_registry.h"

namespace keeps::rec {

// ---- The tables.

size_t name_slots() { return g_tables.nameSlots; }

// Side slots use up kMaxSlots but not kMaxRecords, so a side slot can still be had once the names
// have run out.
Slot* new_slot(int* at, bool side) {
  const size_t i = g_tables.slotCount.load(std::memory_order_relaxed);
  if (i >= kMaxSlots || (!side && g_tables.nameSlots >= kMaxRecords)) return nullptr;
  Slot& k = *g_tables.slots.make(i);
  // No one reads past the published count, so the texts of a record
  // forgotten before may go now.
  std::free(k.base);
  std::free(k.shown);
  std::free(k.attrs);
  k.base = k.shown = k.attrs = nullptr;
  // The put-back skips idle slots, so a published slot has no effect until its claim publishes a
  // step.
  k.step.store(kIdle, std::memory_order_relaxed);
  k.gone.store(false, std::memory_order_relaxed);
  k.done.store(false, std::memory_order_relaxed);
  k.kind = 0;
  k.claim = 0;
  k.folder = 0;
  k.index = false;
  k.side = side;
  k.absentSides = 0;
  k.ofData = false;
  k.dataUid = 0;
  k.dataGid = 0;
  k.was = Id{};
  k.wasMeta = Meta{};
  k.attrsLen = 0;
  k.kept[0] = k.names[0] = k.temp[0] = k.asideName[0] = k.asideNames[0] = '\0';
  k.keptId = k.made = Id{};
  k.fd.store(-1, std::memory_order_relaxed);
  k.fdPath = false;
  k.copy = k.data = -1;
  k.update = false;
  k.baseSize = 0;
  k.baseMtime = k.when = {};
  k.aside.store(0, std::memory_order_relaxed);
  k.asideFolder = 0;
  // The release store must follow every field write above.
  g_tables.slotCount.store(i + 1, std::memory_order_release);
  if (!side) g_tables.nameSlots++;
  *at = int(i);
  return &k;
}

// On -1 `path` has not been taken and is still the caller's to free.
long add_folder(int fd, dev_t dev, ino_t ino, char* path) {
  const size_t i = g_tables.folderCount.load(std::memory_order_relaxed);
  if (i >= kMaxRecords) return -1;
  Folder& f = *g_tables.folders.make(i);
  std::free(f.path);
  f.path = path;
  f.dev = dev;
  f.ino = ino;
  f.fd.store(fd, std::memory_order_release);
  g_tables.folderCount.store(i + 1, std::memory_order_release);
  return long(i);
}

void clear_tables(bool alsoFolders) {
  g_tables.slotCount.store(0, std::memory_order_release);
  g_tables.nameSlots = 0;
  if (alsoFolders) g_tables.folderCount.store(0, std::memory_order_release);
}

// ---- Names.

int write_names(int dir, const char* id, const char* base, char* names) {
  Text t(names, NAME_MAX + 1);
  t << kKeepPrefix << id << ".names";
  note_making(dir, names);
  const int fd = openat(dir, names, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int e = errno;
    // Forgotten so that a later drop_names cannot remove a file this call did not create.
    names[0] = '\0';
    return e;
  }
  int err = 0;
  const size_t len = std::strlen(base);
  // A short write resumes at `at`; for "ab" the name takes it to 2, the line end to 3, past `len`.
  for (size_t at = 0; at <= len && err == 0;) {
    // The whole name and a line end.
    const char* from = at < len ? base + at : "\n";
    const size_t want = at < len ? len - at : 1;
    const ssize_t w = write(fd, from, want);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) err = w < 0 ? errno : EIO;
    else at += size_t(w);
  }
  if (close(fd) != 0 && err == 0) err = errno;
  if (err != 0) drop_names(dir, names);
  return err;
}

void drop_names(int dir, char* names) {
  if (!names[0]) return;
  unlinkat(dir, names, 0);
  // Emptied so that a repeated call does nothing.
  names[0] = '\0';
}

void note_making(int dir, const char* name) { cleanup::note_making(dir, name); }

char* dup_text(const std::string& s) {
  // From malloc, as new_slot releases slot texts with std::free.
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (!p) throw std::bad_alloc();
  std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

}  // namespace keeps::rec
