// How the output type reads a name it is to write: one walk, folder by
// folder from a folder descriptor, never a second look. Each link on the way
// (a folder's as much as the last name's) is followed by hand and judged
// before it is followed, by the rule the kernel applies to links in shared
// folders (fs.protected_symlinks), whatever the kernel's setting; the walk
// keeps what it found at the end (a descriptor of it) and, for every entry it
// met, a descriptor of the folder the entry lies in, held for the whole run.
// The run names each entry through that descriptor
// (/proc/self/fd/N/name, see held_name), never by a name built on a
// folder's name: a folder renamed or moved during the run keeps its files,
// a name longer than PATH_MAX in all is reached as the kernel reaches it, and
// nothing later depends on the process's working folder. A folder walked
// once is not walked again: the next name spelled in it starts from its
// descriptor. Only the output type includes this header.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace outputs {
namespace walking {

// One folder entry the walk met: the name the run uses for it (its held
// folder's name and its last name: "/proc/self/fd/N/o.bam"), its absolute
// name as the walk found it (every folder resolved; empty when the walk
// started in a folder whose name is unknown, a removed or very deep start
// folder: only the checks for the kernel's own folders read it), the name as
// the user's spelling leads to it (for messages: "sh/work/o.bam", a link's
// text joined to its folder's spelling), and the identity of the folder it
// lies in.
struct Entry {
  std::string abs;
  std::string real;
  std::string spelled;
  dev_t dirDev = 0;
  ino_t dirIno = 0;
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
  // dir_of(end.abs), a held folder's name.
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
  // ELOOP (more links than the kernel follows) or ENAMETOOLONG, else 0.
  int err = 0;
  // Why the name is refused, a whole sentence, else empty: a link another
  // user made in a shared folder (never followed), a name under /proc or
  // /sys that is none of the process's own descriptor names.
  std::string refusal;
  // The refusal is of a name under /proc or /sys (it names no file).
  bool kernel = false;
};

// Walks `name`: relative to the folder the process started in (never the
// working folder of the moment), each link followed by hand up to the
// kernel's limit of 40, ".." the parent of the folder reached. `follow_last`
// false stops at the last component, link or not (what a removal or a rename
// of the name acts on). A name whose folder, as spelled, an earlier walk of
// the run found starts in that folder's held descriptor; a name in a held
// folder (held_name) starts there. A trailing '/' is no component: the
// claim applies the kernel's rule for it (trailing_slash).
Walked walk(const std::string& name, bool follow_last = true);

// Walks `folder` as a folder (a temporary folder): its held name, or empty with the reason in *refusal (a link another user made in a
// shared folder, a folder under /proc or /sys) or errno set (missing, no
// folder).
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

// The folder the process started in, held once before any thread starts
// (outputs::enable; any walk before it holds it too): the walks of relative
// names start there, and names the run derives from relative ones are
// anchored there, so that nothing a thread does to the working folder moves
// a file of the run. Its descriptor is all that is needed: a start folder
// whose name is too long for getcwd, or that was removed, is held as well
// (making a file in a removed one fails as the kernel fails).
void note_start_folder();
// `name` as the run names it: a relative name within the held start folder
// (the kernel resolves it from there, whatever its length in all); else
// `name`.
std::string anchored(const std::string& name);

// The held name of the folder descriptor `fd` stands in (an O_PATH or
// other descriptor of a folder, `st` from its fstat), one per folder for
// the whole run: "/proc/self/fd/N", N a descriptor of the process's own
// that stays open until it exits (close-on-exec: a program the run starts
// is given child_name() of a name instead). `real`: the folder's absolute name when known, for
// the checks of the kernel's own folders and for messages.
std::string held_name(int fd, const struct stat& st, const std::string& real);
// True when `name` lies in a held folder (or is one).
bool is_held(const std::string& name);

// The folder names the user's spellings resolve to, for the names the run
// derives (parts, temporaries) and for messages: `entry`'s folder as spelled
// and as held.
void note_folder(const Entry& entry);
// The held folder of `dir` (a folder as a user's name spells it, or
// empty for the start folder): what a walk found for that spelling, else
// anchored(dir).
std::string resolved_folder(const std::string& dir);
// `name` (as the run names it) as the user's spellings give it: a held
// folder's name replaced by the folder as the user spelled it, or by its
// absolute name when no spelling of it is known; any other name as it is.
std::string shown(const std::string& name);
// `text` (a message, a library's among them) with every held folder's name
// in it given as shown() gives it.
std::string shown_text(const std::string& text);
// `name` as a program the run starts reaches it: a held name through the
// driver's own descriptors ("/proc/self/fd/N/..."), for as long as the
// driver runs; any other name as it is.
std::string child_name(const std::string& name);
// Forgets the folders walked (a library test that makes folders anew under
// names it used before); the held descriptors stay.
void forget_walks();

// "/proc" or "/sys" when absolute folder name `dir` is one of them or lies
// in one, else null: the kernel's own names, where no file of the run
// belongs.
const char* kernel_top(const std::string& dir);

}  // namespace walking
}  // namespace outputs
