// How the output type reads a name it is to write: one walk, folder by
// folder from a folder descriptor, never a second look. Each link on the way
// (a folder's as much as the last name's) is followed by hand and judged
// before it is followed, by the rule the kernel applies to links in shared
// folders (fs.protected_symlinks), whatever the kernel's setting; the walk
// keeps what it found at the end (a descriptor of it) and holds the folders
// of the entries the run writes in or beside (held_folders.h): the folder
// the name lies in, each link's, the end's. The folders it only passes
// through are closed when it ends. Only the output type includes this
// header.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "output/held_folders.h"

namespace outputs {
namespace walking {

// One folder entry the walk met: the run's name of it through its held
// folder ("/proc/self/fd/N/o.bam", see held_folders.h; empty for a walk that
// holds nothing), its last name, its absolute name as the walk found it
// (every folder resolved; empty when the walk started in a folder whose name
// is unknown, a removed or very deep start folder: only the checks for the
// kernel's own folders read it), the name as the user's spelling leads to it
// (for messages: "sh/work/o.bam", a link's text joined to its folder's
// spelling), the identity of the folder it lies in, and what stood there
// when the walk looked (never followed: a link is itself).
struct Entry {
  std::string held;
  std::string base;
  std::string real;
  std::string spelled;
  dev_t dirDev = 0;
  ino_t dirIno = 0;
  bool found = false;
  struct stat st {};
  // The same folder entry: the same folder and the same last name.
  bool same_place(const Entry& other) const {
    return dirDev != 0 && dirDev == other.dirDev && dirIno == other.dirIno && base == other.base;
  }
};

// What a walk found. Owns the descriptor it keeps.
struct Walked {
  Walked() = default;
  Walked(Walked&& other) noexcept;
  Walked& operator=(Walked&& other) noexcept;
  Walked(const Walked&) = delete;
  Walked& operator=(const Walked&) = delete;
  ~Walked();

  // The entry the name itself reaches (its folders resolved, its last link
  // not followed): where a link given as the name stands.
  Entry given;
  // The links followed, in order (the name given first when it is one).
  std::vector<Entry> links;
  // Where the chain ends: the file a write makes or opens. Its folder is
  // dir_of(end.held), a held folder's name.
  Entry end;
  // What stands at `end` (never a link when the last link is followed), from
  // fstat of `fd`, an O_PATH descriptor of it; nothing found: fd -1.
  bool found = false;
  struct stat st {};
  int fd = -1;
  // `end` is another user's entry in a shared folder (see shared_folder).
  bool foreign = false;
  // The chain ends at one of the process's own descriptor names
  // (/dev/stdout, /proc/<own pid>/fd/N, ...): that descriptor, else -1.
  int descriptor = -1;
  // A folder on the way is missing or no folder: `end` is then the name the
  // rest of the path would have there (the claim's probe of its folder says
  // why), and nothing at it was looked at.
  bool folderMissing = false;
  // ... because one of them is no folder (the kernel's ENOTDIR).
  bool notFolder = false;
  // ELOOP (more links than the kernel follows), ENAMETOOLONG, or what made
  // the walk stop short of an answer: no descriptor left to open a folder
  // or to hold one (EMFILE, ENFILE), no memory (ENOMEM); else 0.
  int err = 0;
  // Why the name is refused, a whole sentence, else empty: a link another
  // user made in a shared folder (never followed), a name under /proc or
  // /sys that is none of the process's own descriptor names.
  std::string refusal;
  // The refusal is of a name under /proc or /sys (it names no file).
  bool kernel = false;
  // The holds the walk made (held::hold), one for each folder it held,
  // kept for the run unless let_go() gives them back.
  std::vector<int> holds;

  // Gives back the walk's holds: a claim that fails keeps nothing it found.
  // Every name of the walk's entries may name nothing afterwards.
  void let_go();
};

// How a walk goes:
//   kSetUp  set-up's walk of a name the run writes: a folder as spelled that
//           an earlier such walk found is not walked again (the next name
//           spelled in it starts from its held descriptor, wherever it is
//           now); the folders written in are held.
//   kFresh  from the start folder (or "/") as the kernel resolves the name
//           now, whatever earlier walks found (a script's argument at its
//           claim: the folders as they stand then count); the folders
//           written in are held.
//   kLook   as kFresh, holding nothing: what the name reaches now (a
//           script's name compared with its arguments, a look at what
//           stands there). The entries have no `held` name.
//   kSetUpLook  as kLook, but a folder as spelled that set-up's walks found
//           is taken from there, as kSetUp takes it (set-up's own looks at
//           names it claims or compares).
enum class Walk { kSetUp, kFresh, kLook, kSetUpLook };

// Walks `name`: relative to the folder the process started in (never the
// working folder of the moment), each link followed by hand up to the
// kernel's limit of 40, ".." the parent of the folder reached. `follow_last`
// false stops at the last component, link or not (what a removal or a rename
// of the name acts on). A name in a held folder (a name the run derived)
// starts there. A trailing '/' is no component: the claim applies the
// kernel's rule for it (trailing_slash). A folder that cannot be held ends
// the walk with `err` set and no entry built on it.
Walked walk(const std::string& name, bool follow_last = true, Walk how = Walk::kSetUp);

// Walks `folder` as a folder (a temporary folder) and holds it: its held
// name, or empty with the reason in *refusal (a link another user made in a
// shared folder, a folder under /proc or /sys) or errno set (missing, no
// folder, no descriptor left).
std::string folder(const std::string& folder, std::string* refusal);

// A folder whose entries others may make: sticky, and writable by others
// (world-writable /tmp, or a group's scratch space). The sticky bit keeps
// them from removing the runner's entries, but whatever they make there is
// theirs to change at any moment.
bool shared_folder(const struct stat& folder);
// True when entry `st` in folder `folder` is another user's in a shared
// folder: neither the runner's nor the folder owner's.
bool foreign_in(const struct stat& folder, const struct stat& st);

// The word for a file's type: "a file", "a link", "a folder", "a FIFO",
// "a socket", "a device".
const char* kind_of(mode_t type);
// True for a FIFO, socket or device: written as it is, never staged.
bool is_stream(mode_t type);

// The refusals, each written once.
std::string foreign_link(const std::string& link);
std::string foreign_stream(const std::string& name, mode_t type);
std::string kernel_names(const std::string& top);

// The folder names the user's spellings resolve to, for the names the run
// derives (parts, temporaries) and for messages: `entry`'s folder as spelled
// and as held (nothing for an entry of a walk that holds nothing).
void note_folder(const Entry& entry);
// Forgets the folders walked (a library test that makes folders anew under
// names it used before); the held descriptors stay.
void forget_walks();

// "/proc" or "/sys" when absolute folder name `dir` is one of them or lies
// in one, else null: the kernel's own names, where no file of the run
// belongs.
const char* kernel_top(const std::string& dir);

}  // namespace walking
}  // namespace outputs
