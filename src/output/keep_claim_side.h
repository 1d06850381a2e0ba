// The claim side's part of the keeps' records (keep_records.h): what
// allocates, takes a lock or writes the tables, for the claims, the set-up
// watches and the end of a good run, all under the keeps' lock (the
// watches': their own). The put-back (keep_put_back.cpp) runs in a crash's
// signal handler, where none of this may run: it never includes this
// header, and the test keep_put_back_signal_safe checks its object file for
// every call that allocates or locks and for these functions' names.
#pragma once

#include <errno.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>

#include "base/chunk_table.h"
#include "output/keep_records.h"

namespace keeps {

// A folder entry: its folder's device and inode, and its name there.
struct EntryKey {
  dev_t dev;
  ino_t ino;
  std::string base;
  bool operator==(const EntryKey& o) const { return dev == o.dev && ino == o.ino && base == o.base; }
};
struct EntryKeyHash {
  size_t operator()(const EntryKey& k) const {
    return std::hash<std::string>()(k.base) ^ (std::hash<uint64_t>()(uint64_t(k.ino) * 31 + uint64_t(k.dev)) << 1);
  }
};

}  // namespace keeps

namespace keeps::rec {

// The tables' storage, defined beside their readers (keep_records.cpp) and
// written only here: entries are set up whole before their count is
// published.
struct Tables {
  ChunkTable<Slot, 256, kMaxSlots / 256> slots;
  std::atomic<size_t> slotCount{0};
  size_t nameSlots = 0;  // the slots that are no side file's
  ChunkTable<Folder, 256, kMaxRecords / 256> folders;
  std::atomic<size_t> folderCount{0};
};
extern Tables g_tables;

// How many slots are no side file's: the names kMaxRecords counts.
size_t name_slots();
// A new slot at its defaults (its earlier texts freed: a slot forgotten by
// an earlier run of the same process), its step idle, its number in *at,
// `side` set as asked; null past kMaxRecords names.
Slot* new_slot(int* at, bool side = false);
// A new held folder record, published whole: descriptor `fd`, identity
// (`dev`, `ino`), absolute name `path` (taken; may be null). Its number, or
// -1 past kMaxRecords.
long add_folder(int fd, dev_t dev, ino_t ino, char* path);
// The tables emptied (their descriptors closed by the caller), `folders`
// too when asked.
void clear_tables(bool folders);

// Makes a kept name of letter `letter` for `base` into `kept` in folder
// `dir` and calls place(dir, kept) to put the kept file there (a link, a
// rename), publishing step kKeeping on `k` first; another random part is
// tried while the name is taken (EEXIST). A name that had to cut `base` is
// listed first in `.qvkeep-PID-RANDOM.names` beside it (its name in
// `names`), which holds the whole base and goes when the kept name fails.
// 0 or an errno.
template <class Place>
int at_kept_name(int dir, Slot& k, char letter, const char* base, char* kept, char* names, Place place);
// The `.names` file of a cut kept name (`id`: its pid and random part)
// written in `dir`, holding `base`: 0 or an errno.
int write_names(int dir, const char* id, const char* base, char* names);
// Removes the `.names` file `names` of `dir`, if any, and forgets it.
void drop_names(int dir, char* names);

// Notes `name` as made in `dir` for listings (cleanup::note_making).
void note_making(int dir, const char* name);
// A malloc'ed copy of `s` (bad_alloc when refused).
char* dup_text(const std::string& s);

template <class Place>
int at_kept_name(int dir, Slot& k, char letter, const char* base, char* kept, char* names, Place place) {
  const char mid[3] = {letter, '-', '\0'};
  for (int tries = 0; tries < 16; tries++) {
    char id[48];
    const bool cut = kept_name(kept, mid, base, id);
    if (cut) {
      if (const int e = write_names(dir, id, base, names); e == EEXIST) continue;
      else if (e != 0) return e;
    }
    note_making(dir, kept);
    publish(k, kKeeping);
    const int err = place(dir, kept);
    if (err == 0) return 0;
    drop_names(dir, names);
    if (err != EEXIST) return err;
  }
  return EEXIST;
}

}  // namespace keeps::rec
