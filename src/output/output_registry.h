// The output type's own records, shared by its claim and open side
// (output_file.cpp), its commit (output_commit.cpp) and the commit's locks
// (commit_locks.cpp); nothing else includes this header.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace outputs {

namespace walking {
struct Walked;
}  // namespace walking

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

// One output of the run. The names the run uses (`at`, `target`, `links`,
// `temp`) are names through the held folders its claim's walk found
// (held_folders.h): nothing done to the process's working folder, or to the
// folder's name, later moves a file of the run. Messages give them as the
// user spelled them (held::shown).
struct OutputFile {
  int id = -1;         // its position in the registry
  std::string path;    // the name the user gave
  std::string at;      // the folder entry that name reaches (a link given as the output stays there)
  std::string target;  // the file finally written: `at`, or what its chain of links names
  std::string temp;    // the temporary written so far, empty before the first open
  bool direct = false; // written as it is, never staged (see output_file.h)
  // A direct output's file: the process's own descriptor for a descriptor
  // name (or a chain of links ending at one), else -1; an O_PATH descriptor
  // of the FIFO, socket or device set-up found, reopened when written (what
  // stands at the name later is never looked at), else -1.
  int fd = -1;
  int pathFd = -1;
  int indexOf = -1;    // the output whose index this is
  std::vector<int> indexes;  // this output's claimed indexes
  // The symbolic links passed from path to target (path first when it is
  // one): a reader may look for an index beside any of them.
  std::vector<std::string> links;
  std::string message;  // the text a failure to write it is known by
  // What stood at the target when it was claimed.
  Seen seen;
  // What stood at each index name beside it that no output of the run
  // claims (the names its commit moves aside) when set-up ended.
  std::vector<std::pair<std::string, Seen>> beside;
  // What an existing file at the target had, for the file replacing it.
  bool existed = false;
  mode_t mode = 0;
  gid_t group = 0;
  // The temporary as the run made it: a mode or owner that differs at the
  // commit is the writer's own (an fchmod or fchown through a descriptor of
  // the temporary).
  TempMade tempMade;
  // Written in place by its writer: nothing of it is committed.
  bool inPlace = false;
  // The holds its claim's walk made (held::hold): given back when its
  // writer writes it in place (written_in_place).
  std::vector<int> holds;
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
  // The records that had a temporary, in each folder (device, inode) their
  // final name lay in then: where run_files_in looks, so a folder costs what
  // the run did there. A record whose temporary has gone or moved on since
  // stays listed (checked when read).
  std::map<std::pair<dev_t, ino_t>, std::vector<OutputFile*>> byFolder;
  // Part file -> the output it is a piece of (only ever grows; a run makes a
  // few per shard, and the names are short).
  std::unordered_map<std::string, std::string> parts;
  // The outputs commits have put in place, for the stop path's report.
  std::vector<std::string> committed;
  // The records written in place by their writers (written_in_place): no
  // commit, so no lock at the commit to make room for.
  size_t inPlace = 0;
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
    byFolder.clear();
    parts.clear();
    committed.clear();
    inPlace = 0;
  }
};

Registry& registry();

// Shared helpers of the two sides (named, not anonymous: the unity build
// compiles both files as one).
namespace detail {

// Refuses an output (Refused): `message` is the text a failure to open it
// is known by (its last "%s" given the reason), and "cannot write output
// PATH: REASON" follows on the next line when it says more than that text
// does. `err` the system's reason, 0 for a rule's; `kernel` false when the
// reason is the run's own all the same (a descriptor it does not have, no
// room for its own descriptors).
[[noreturn]] void refuse(const std::string& message, const std::string& path, const std::string& reason, int err,
                         bool kernel = true);
// The reason of a claim that finds no room for its descriptors (`err`
// EMFILE, ENFILE or ENOMEM): the system's words and what to raise.
std::string no_room(int err);
// Refuses output `path` for no room for its descriptors: in one line,
// "cannot write output PATH: " and no_room(err), whatever text the output
// is known by.
[[noreturn]] void refuse_no_room(const std::string& path, int err);
// `folder` + "/" + `base`, or `fallback` when `folder` is empty.
std::string join_name(const std::string& folder, const std::string& base, const std::string& fallback);

// The names claimed once the run is under way (late_claims.cpp).
// True when `path` was recorded by note_name (a script's argument).
bool noted(const std::string& path);
// Why `path`, recorded by note_name() and walked now by its claim (`w`),
// must not be written, or empty: when the walk reaches the folder entry the
// name reached when it was noted, whatever another user put there or along
// its chain since (a file, link, FIFO, socket, device or folder), which is
// never written nor followed; what the runner's own processes made there
// meanwhile is the runner's. An entry in a folder reached anew is judged by
// the claim as set-up judges a name.
std::string late_refusal(const std::string& path, const walking::Walked& w);

// The descriptor names (descriptor_names.cpp).
// The descriptor a name in absolute folder `folder` means, by the folder's
// real name and the last component, else -1: /dev/stdout and /dev/stderr,
// and N in the fd folder of this process (/proc/<pid>/fd,
// /proc/<pid>/task/<tid>/fd, which /dev/fd, /proc/self/fd and
// /proc/thread-self/fd resolve to).
int descriptor_in(const std::string& folder, const std::string& base);
// The process's own descriptor behind a name that means one, else -1: "-",
// and the descriptor names in any spelling the system reads as one of them
// (/dev//stdout, /dev/./stdout, /proc/thread-self/fd/1, /proc/<own pid>/fd/1,
// a link to /dev as a folder). The last component is never followed: it is
// the link to whatever file the descriptor has.
int own_descriptor(const std::string& name);
// Refuses `path`, which names descriptor `fd`, when `fd` was not open when
// the run started.
void check_descriptor_of(const std::string& path, int fd, const std::string& message);

// The temporaries (output_temps.cpp).
// The mode a new file gets (0666 under the umask).
void set_create_mode(mode_t mode);
// Makes the temporary of a staged output beside `target`, with the mode and
// group of the file it replaces (`existed`); outside the registry's lock:
// the creation hold comes first. Empty with errno on failure.
std::string make_temp_of(const std::string& target, bool existed, mode_t mode, gid_t group);
// Probes folder `dir` by making and removing a file there: what opening a
// file there would meet. 0 or the errno. Outside the lock.
int probe_folder(const std::string& dir);
// Why the part files of a direct output cannot go to the system's
// temporary folder (walked once, then probed), or empty; *folder gets its
// name as given.
std::string part_folder_refusal(std::string* folder);
// True for a name the run derives for itself (a part, a chunk, a group file,
// an index of a temporary): none of the run's outputs, no index beside one,
// no descriptor name, and either a name with the temporaries' prefix,
// whatever stands there (a FIFO, device, socket or folder another user made
// there is theirs, not an output of the user's), or a name where nothing
// stands yet. A staged output's temporary is one too (the run made it), as
// is any file this run made exclusively (cleanup::made), opened again. Every
// other name the run derives carries the prefix, so a file already at a
// name without it is a user's file that no algorithm claimed. Staging off, a
// library test writes where it is told.
bool derived_name(const std::string& path);
// The open(2) flags for a derived name: in a folder another user may write
// (a shared sticky /tmp), whatever is found at such a name was put there by
// someone else (a link to a file the run may write, a hard link to it, a FIFO
// that would hold the open for good), so the run creates the name itself
// (O_EXCL, which fails with EEXIST before opening anything) or fails. A file
// this run made there (make_temp, or an earlier exclusive open) may be opened
// again, never through a link and never made anew: once a stop or a failed
// run has removed it, the open fails (ENOENT) instead of leaving a file
// behind; an exclusive creation of it finds it taken (EEXIST). -1 with EEXIST
// for a name found taken by an open that would not create it. *exclusive:
// the open creates the file.
int derived_flags(const std::string& path, int flags, bool* exclusive);
// The claimed output whose index `path` is named as (data name plus an index
// suffix), or null. Under the registry's lock.
const OutputFile* data_of_index(const std::string& path);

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
// Lists `e` with the folder its temporary lies in (byFolder: its final
// name's, as that folder is now), once; when it gets a temporary. Under the
// registry's lock.
void note_in_folder(OutputFile& e);
// True when the writer of `e` set the mode or owner of its temporary, whose
// state before its rename is `st`: the commit keeps them then. Under the
// registry's lock.
bool writer_set_mode(const OutputFile& e, const struct stat& st);

}  // namespace detail

}  // namespace outputs
