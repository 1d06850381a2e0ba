// What a script sees of the folders its arguments lie in, and how it
// reaches its arguments through a folder descriptor: the folders as they
// stand, as plain Python sees them. Listings (os.listdir, os.scandir and
// all built on them) leave out the run's own files (the earlier files it
// keeps, its probes, other algorithms' temporaries); a call given dir_fd
// whose name there reaches an argument is that argument's call; a folder
// the script removes goes when nothing it can see is left in it. Every
// function here runs with the interpreter lock held.
#pragma once

#include <Python.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "output/output_file.h"

namespace pyscript {

class ScriptFiles;

// The folders a name passes through may have changed anywhere (a program
// started or reaped): every argument not yet claimed is walked anew by the
// next look-up.
void foldersChanged();
// How many changes of folders have been counted so far (foldersChanged,
// ChangeAt): a figure that only grows.
uint64_t changesCounted();

class CallArgs;

// What a look-up by name saw of the name's own entry, when it looked at it
// (ArgumentTable::named does for most names that are no argument's), so a
// caller asking after the file there need not look again: `err` 0 and
// `st` its lstat, else the errno that lstat gave.
struct NameSeen {
  bool looked = false;
  int err = 0;
  struct stat st {};
};

// A call that may change which folder a name passes through at one folder
// entry (a folder made, removed or renamed, a link made or removed): the
// arguments whose names pass through that entry are walked anew by the
// next look-up. Counted when made, before the real call, and again when it
// goes, after it: a table brought up to date while the call is under way
// (it releases the interpreter lock) serves that look-up only. A folder at
// the entry changes where ".." leads from it too. An entry whose folder
// cannot be told (missing, "..") counts as a change anywhere.
class ChangeAt {
 public:
  // The entry the call's path at `pos` (keyword `key`) names, relative to
  // the descriptor at keyword `fdKey` when given.
  ChangeAt(const CallArgs& call, Py_ssize_t pos, const char* key, const char* fdKey);
  ~ChangeAt();
  ChangeAt(const ChangeAt&) = delete;
  ChangeAt& operator=(const ChangeAt&) = delete;

 private:
  bool anywhere_ = true;
  outputs::EntryPlace place_;
  uint64_t count_ = 0;  // its first count
  std::optional<outputs::EntryPlace> up_;  // ".." of a folder at the entry
};

// Which argument stands at a folder entry, by the folder's device and inode
// and the entry's last name: one table for the script, brought up to date
// by each look-up from the changes counted since the last (ChangeAt,
// foldersChanged) and the claims, walking only the arguments whose names
// pass through an entry that changed, so a call costs the same whatever the
// number of arguments, however they are spelled. A child of a script
// changes folders uncounted: while one runs (started and not yet reaped),
// the walks look at each entry anew rather than take what an earlier walk
// saw there, and a look-up that finds an argument at an entry first looks
// at each folder part of that argument's name (one stat each) and walks it
// alone anew where one leads elsewhere than its walk found; so a look-up
// costs the same whatever the number of arguments, a child running or not.
// A change no call of a script counts (another process renaming a folder)
// is seen when a change counted anywhere walks every argument.
class ArgumentTable {
 public:
  // What a folder part of an argument's name led to when it was walked
  // (kFolder: the folder of identity `dev`, `ino`).
  struct Check {
    enum Kind { kMissing, kFolder, kOther } kind;
    dev_t dev;
    ino_t ino;
  };
  ArgumentTable();
  ~ArgumentTable();
  ArgumentTable(const ArgumentTable&) = delete;
  ArgumentTable& operator=(const ArgumentTable&) = delete;
  // The argument among `arguments` at entry `base` of folder (`dev`,
  // `ino`), or empty; *end (when given) tells whether that entry is where
  // the argument's own name leads through the links at its end, rather
  // than its own entry.
  std::string at(const std::vector<std::string>& arguments, dev_t dev, ino_t ino, const std::string& base,
                 bool* end = nullptr);
  // The argument among `arguments` that `name` (not spelled as any of them)
  // reaches: the same folder entry whatever the spelling (an absolute or
  // relative name, "..", a link on the way or, with `follow`, a chain of
  // links at its end); one spelled as a folder's ("x/") is none. An
  // argument is the entry its own name reaches now, as the kernel resolves
  // it, and the entry where the chain of links at its end leads (a link
  // argument's target, as os.path.realpath spells it): that one is its
  // file's entry, reached even by a call that follows no link, and *end
  // (when given) says so. *seen (when given) gets what it saw of the
  // name's own entry.
  std::string named(const std::vector<std::string>& arguments, const std::string& name, bool follow,
                    bool* end = nullptr, NameSeen* seen = nullptr);

 private:
  // One argument: where it stands and which entries its name passes
  // through as it resolves now ("..", links and where they lead included,
  // the chain at its end too).
  struct Arg {
    std::string name;
    bool placed = false;
    bool dirty = true;
    outputs::EntryPlace place;
    // Where the chain of links at its own entry ends, when there is one.
    bool ends = false;
    outputs::EntryPlace end;
    std::vector<outputs::EntryPlace> way;
    // What the folder parts of its name led to, in order: "a", "a/b", ...
    // of "a/b/c", up to the first that led to no folder.
    std::vector<Check> checks;
  };
  struct Steps;
  // Brings the table up to date; with lock_ held.
  void update(const std::vector<std::string>& arguments);
  // Walks argument `i` anew, its entries in the indexes below replaced.
  void walk(size_t i);
  void dirty(size_t i);
  // True when each folder part of argument `i`'s name leads where its walk
  // found it did.
  bool current(size_t i) const;
  // The argument at `place`, or empty; while a child runs, each argument
  // the table holds there is checked (current) first. An argument whose
  // own entry is there comes before one whose chain of links ends there
  // (*end then set).
  std::string find(const outputs::EntryPlace& place, bool* end);
  // Guards the fields below. Lock order: taken with the interpreter lock
  // released by the look-ups, which hold it only while they look. Taken before the output
  // type's own locks (its record of noted names, the held folders), which
  // its walks take, and before the record of changes; never inside them.
  std::mutex lock_;
  std::unique_ptr<Steps> steps_;
  bool built_ = false;
  // A child of a script runs: set by each look-up.
  bool fresh_ = false;
  uint64_t applied_ = 0;  // the changes counted so far that it has applied
  std::vector<Arg> args_;
  std::vector<size_t> dirty_;
  std::unordered_map<std::string, std::vector<size_t>> byName_;
  std::multimap<outputs::EntryPlace, size_t> places_;
  // The entries where the chains of links at the arguments' own entries end.
  std::multimap<outputs::EntryPlace, size_t> ends_;
  // The arguments whose names pass through each entry.
  std::map<outputs::EntryPlace, std::unordered_set<size_t>> ways_;
  // Each argument by its absolute name without "." and repeated '/' (one
  // whose folder is missing is matched so too), and the last names any
  // argument has.
  std::unordered_map<std::string, std::string> plains_;
  std::unordered_set<std::string> bases_;
};

// The argument of the script that `file` names relative to the folder open
// as descriptor `dirFd` (an absolute `file` as by its name), or empty;
// `follow`: a link at the end leads to what it names. *end (when given):
// the name reaches the entry where the argument's own chain of links ends
// (see ArgumentTable::named).
std::string argumentAtDirFd(const ScriptFiles& files, PyObject* names, PyObject* file, PyObject* dirFd, bool follow,
                            bool* end = nullptr);

// Gives the call's path at `pos` (keyword `key`), taken relative to the
// descriptor at keyword `fdKey`, as the argument it reaches there, with no
// descriptor: the call is then that argument's call by its name (by the
// name that reaches where its chain of links ends, for a call that follows
// no link and reached it there). False when no descriptor was given or the
// name reaches no argument (the call left as it is).
bool byArgumentName(const ScriptFiles& files, PyObject* names, CallArgs& call, Py_ssize_t pos, const char* key,
                    const char* fdKey, bool follow);

// Puts os.listdir, os.scandir and os.rmdir (posix's too) in place, listed
// in the os sets where the real calls are. A listing leaves out each entry
// that is one of the run's files as it reads it, also one the run makes
// while the listing is under way. False with a Python error set.
bool installFolderHooks(PyObject* names, PyObject* owner);

}  // namespace pyscript
