// How the output type reads a name it is to write: one walk, folder by
// folder from a folder descriptor, never a second look. Each link on the way
// (a folder's as much as the last name's) is followed by hand and judged
// before it is followed, by the rule the kernel applies to links in shared
// folders (fs.protected_symlinks), whatever the kernel's setting; the walk
// keeps what it found at the end (a descriptor of it), the folder it lies in
// and the absolute names of everything it met, so that what is decided about
// a name is decided once, and nothing later depends on the process's working
// folder. Only the output type includes this header.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace outputs {
namespace walking {

// One folder entry the walk met: its absolute name (every folder of it
// resolved, no link left in it), the name as the user's spelling leads to it
// (for messages: "sh/work/o.bam", a link's text joined to its folder's
// spelling), and the identity of the folder it lies in.
struct Entry {
  std::string abs;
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
  // dir_of(end.abs).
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
// of the name acts on).
Walked walk(const std::string& name, bool follow_last = true);

// Walks `folder` as a folder (a temporary folder): its absolute, resolved
// name, or empty with the reason in *refusal (a link another user made in a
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

// The folder the process started in, taken once before any thread starts
// (outputs::enable): the walks of relative names start there, and names the
// run derives from relative ones are anchored there, so that nothing a
// thread does to the working folder moves a file of the run.
void note_start_folder();
// `name` as an absolute name when the start folder is noted and it is
// relative (the kernel resolves both alike); else `name`.
std::string anchored(const std::string& name);

// The folder names the user's spellings resolve to, for the names the run
// derives (parts, temporaries) and for messages: `entry`'s folder as spelled
// and as resolved.
void note_folder(const Entry& entry);
// The resolved folder of `dir` (a folder as a user's name spells it, or
// empty for the start folder): what a walk found for that spelling, else
// anchored(dir).
std::string resolved_folder(const std::string& dir);
// `name` (absolute, as the run uses it) as the user's spellings give it:
// its folder spelled as the user spelled it, when a walk met that folder;
// else `name`.
std::string shown(const std::string& name);

// "/proc" or "/sys" when absolute folder name `dir` is one of them or lies
// in one, else null: the kernel's own names, where no file of the run
// belongs.
const char* kernel_top(const std::string& dir);

}  // namespace walking
}  // namespace outputs
