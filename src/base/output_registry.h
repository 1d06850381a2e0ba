// The output type's own records, shared by its claim and open side
// (output_file.cpp), its commit (output_commit.cpp) and the commit's locks
// (commit_locks.cpp); nothing else includes this header.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace outputs {

// What stood at a final name when the run last looked (set-up, or the claim
// of an index made at its first write): nothing, or one file known by its
// device, inode and type. Another user of a shared folder may put something
// at the name meanwhile; the commit writes into an existing file only when
// it is still this one.
struct Seen {
  bool any = false;
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t type = 0;  // the S_IFMT bits
};

// A temporary's identity, mode and owner when it was made.
struct TempMade {
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// One output of the run.
struct OutputFile {
  int id = -1;         // its position in the registry
  std::string path;    // the name the user gave
  std::string target;  // the file finally written: path, or what its symlink names
  std::string temp;    // the temporary written so far, empty before the first open
  bool direct = false; // written as it is, never staged (see output_file.h)
  int indexOf = -1;    // the output whose index this is
  std::vector<int> indexes;  // this output's claimed indexes
  // The symbolic links passed from path to target (path first when it is
  // one): a reader may look for an index beside any of them.
  std::vector<std::string> links;
  std::string message;  // the text a failure to write it is known by
  // Removed by its writer since its last write (a script's os.remove): the
  // commit removes the earlier file and its indexes; a later write undoes it.
  bool absent = false;
  // What stood at the target when it was claimed.
  Seen seen;
  // Removed at the commit as its writer asked (the report says so).
  bool removed = false;
  // What stood at each index name beside it that no output of the run
  // claims (the names its commit moves aside) when set-up ended.
  std::vector<std::pair<std::string, Seen>> beside;
  // What an existing file at the target had, for the file replacing it.
  bool existed = false;
  mode_t mode = 0;
  gid_t group = 0;
  // The temporary as the run made it, or as a file its writer renamed onto
  // it came: a mode or owner that differs at the commit is the writer's own
  // (a script's fchmod through a descriptor of its argument).
  TempMade tempMade;
  // The writer set the mode or owner itself (a script's chmod of its
  // argument): the commit keeps them.
  bool modeSet = false;
};

// Every record of the run, under one lock. Lock order: the cleanup
// registry's creation hold, then `mutex`, then the cleanup registry's own
// lock; code holding `mutex` calls into the cleanup registry only for what
// takes no creation hold (remove, drop, add). Never destroyed: the
// stop-signal thread may read it while the main thread runs the exit-time
// destructors.
struct Registry {
  std::recursive_mutex mutex;
  // Owned one by one and never freed before reset(): handles and indexes
  // refer to records by pointer and by position.
  std::vector<std::unique_ptr<OutputFile>> entries;
  std::unordered_map<std::string, OutputFile*> byPath;
  std::unordered_map<std::string, OutputFile*> byTemp;  // the records with a temporary
  // Part file -> the output it is a piece of (only ever grows; a run makes a
  // few per shard, and the names are short).
  std::unordered_map<std::string, std::string> parts;
  // The outputs commits have put in place, for the stop path's report.
  std::vector<std::string> committed;
  // Set by check_removals(): later claims are checked at once.
  bool removalsChecked = false;

  // The record of output `path`, or null.
  OutputFile* find(const std::string& path) const {
    auto it = byPath.find(path);
    return it == byPath.end() ? nullptr : it->second;
  }
  OutputFile* by_temp(const std::string& temp) const {
    auto it = byTemp.find(temp);
    return it == byTemp.end() ? nullptr : it->second;
  }
  OutputFile& add(std::unique_ptr<OutputFile> e) {
    e->id = int(entries.size());
    OutputFile& r = *e;
    entries.push_back(std::move(e));
    byPath[r.path] = &r;
    return r;
  }
  void set_temp(OutputFile& e, std::string temp) {
    if (!e.temp.empty()) byTemp.erase(e.temp);
    e.temp = std::move(temp);
    if (!e.temp.empty()) byTemp[e.temp] = &e;
  }
  // Forgets the temporary of `e` and gives its name.
  std::string take_temp(OutputFile& e) {
    std::string temp = std::move(e.temp);
    e.temp.clear();
    if (!temp.empty()) byTemp.erase(temp);
    return temp;
  }
  void clear() {
    entries.clear();
    byPath.clear();
    byTemp.clear();
    parts.clear();
    committed.clear();
  }
};

Registry& registry();

// Shared helpers of the two sides (named, not anonymous: the unity build
// compiles both files as one).
namespace detail {

// The record behind a handle: the one it was made with, else the record of
// its name, or null. Under the registry's lock.
OutputFile* live(const std::string& path, OutputFile* file);
std::string dir_of(const std::string& path);
std::string base_of(const std::string& path);
// The output of the run at final name `name`: the one claimed by that name,
// else the one whose chain of links ends there; or null. Under the
// registry's lock.
const OutputFile* output_at(const std::string& name);
// Every name beside data output `data` where a reader may find an index of
// it, then the targets of its claimed indexes; never a link of the chain of
// an output the run writes, which stays. Under the registry's lock.
std::vector<std::string> index_names(const OutputFile& data);
// Removes the temporary of `e` and forgets it. Under the registry's lock.
void discard_temp(OutputFile& e) noexcept;
// Copies what is left to read of `in` to `out` at its offset; 0 or the errno.
// `watch`, when given, is called with the bytes written so far before and
// after every write; a value other than 0 ends the copy and is returned.
int copy_rest(int in, int out, const std::function<int(off_t)>& watch = nullptr);
// Opens the file at final name `name` that was `seen` there, with open(2)
// `flags`: never through a link (O_NOFOLLOW) and never waiting (O_NONBLOCK:
// a FIFO put there must not hold the run), and only a regular file that is
// still the one seen. The descriptor; -1 with errno set, EEXIST when the
// name holds something else (nothing was seen, or another file, a link, a
// FIFO, a device, a socket).
int open_seen(const std::string& name, const Seen& seen, int flags);
// What `st` (from lstat or fstat) shows: the file's identity and type.
Seen seen_of(const struct stat& st);
// Records what the temporary of `e` is now as it was made (see TempMade).
// Under the registry's lock.
void note_temp(OutputFile& e);
// True when the writer of `e` set the mode or owner of its temporary, whose
// state before its rename is `st`: the commit keeps them then. Under the
// registry's lock.
bool writer_set_mode(const OutputFile& e, const struct stat& st);

}  // namespace detail

}  // namespace outputs
