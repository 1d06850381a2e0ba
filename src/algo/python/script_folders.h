// What a script sees of the folders its arguments lie in, and how it
// reaches its arguments through a folder descriptor: as plain Python would
// had the script written its files in place. Listings (os.listdir,
// os.scandir and all built on them) leave out the run's own files (its
// temporaries) and an argument the script removed, and show an argument it
// wrote under the argument's own name, with the written file's answers; a
// call given dir_fd whose name there reaches an argument is that
// argument's call; a folder the script removes goes when nothing it can
// see is left in it. Every function here runs with the interpreter lock
// held.
#pragma once

#include <Python.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/output_file.h"

namespace pyscript {

class ScriptFiles;

// The folders a name passes through may have changed (a folder made,
// removed or renamed, a link made, a program run): the next look-up of an
// argument by its place walks the arguments not yet claimed anew.
void foldersChanged();

// Which argument stands at a folder entry, by the folder's device and inode
// and the entry's last name: one table for the script, walked again only
// after foldersChanged(), so a call costs the same whatever the number of
// arguments. Each method takes the table's lock with the interpreter lock
// released (a rebuild walks names).
class ArgumentTable {
 public:
  // The argument among `arguments` at entry `base` of folder (`dev`,
  // `ino`), or empty.
  std::string at(const std::vector<std::string>& arguments, dev_t dev, ino_t ino, const std::string& base);
  // The argument among `arguments` that `name` (not spelled as any of them)
  // reaches: the same folder entry whatever the spelling (an absolute or
  // relative name, "..", a link on the way or, with `follow`, a chain of
  // links at its end); one spelled as a folder's ("x/") is none. An
  // argument not yet claimed is the entry its own name reaches now; a
  // claimed one is the entry its claim found, wherever its folder has moved
  // since.
  std::string named(const std::vector<std::string>& arguments, const std::string& name, bool follow);

 private:
  // Brings the table up to date; with lock_ held.
  void build(const std::vector<std::string>& arguments);
  // Guards the fields below. Lock order: taken with the interpreter lock
  // released, before the output type's own locks (its record of noted
  // names, the held folders), which its walks take; never inside them.
  std::mutex lock_;
  uint64_t built_ = ~uint64_t(0);
  std::map<outputs::EntryPlace, std::string> places_;
  // Each argument by its absolute name without "." and repeated '/' (one
  // whose folder is missing is matched so too), and the last names any
  // argument has.
  std::unordered_map<std::string, std::string> plains_;
  std::unordered_set<std::string> bases_;
};

// The argument of the script that `file` names relative to the folder open
// as descriptor `dirFd` (an absolute `file` as by its name), or empty;
// `follow`: a link at the end leads to what it names.
std::string argumentAtDirFd(const ScriptFiles& files, PyObject* names, PyObject* file, PyObject* dirFd, bool follow);

// Gives the call's path at `pos` (keyword `key`), taken relative to the
// descriptor at keyword `fdKey`, as the argument it reaches there, with no
// descriptor: the call is then that argument's call by its name. False
// when no descriptor was given or the name reaches no argument (the call
// left as it is).
class CallArgs;
bool byArgumentName(const ScriptFiles& files, PyObject* names, CallArgs& call, Py_ssize_t pos, const char* key,
                    const char* fdKey, bool follow);

// Puts os.listdir, os.scandir and os.rmdir (posix's too) in place, listed
// in the os sets where the real calls are. False with a Python error set.
bool installFolderHooks(PyObject* names, PyObject* owner);

}  // namespace pyscript
