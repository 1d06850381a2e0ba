// The folders the run writes in, each held open by a descriptor for the
// whole run, and every name that refers to one: how a folder is held, how
// the run names an entry of it, the ordinary names handed to scripts and
// programs, and how messages give those names back as the user spelled
// them (the standard error stream among them). The walk that finds a
// folder is name_walk.h; the output type is the only other user.
//
// Why hold folders: every name the run uses for a file of its own (an
// output's temporary, a part, an index, the commit's renames, a failed
// run's removals) is fixed when the run first looks at it, as the folder
// found then. A folder renamed or moved during the run keeps its files, a
// name longer than PATH_MAX in all is reached as the kernel reaches it, and
// nothing depends on the process's working folder of the moment.
//
// One descriptor per distinct folder (device and inode) that an output,
// index, temporary, part or claimed script argument lies in, plus the
// folder the process started in; a walk closes the folders it only passed
// through, and a claim that fails lets go of the folders its walk held (a
// folder another claim or output holds too stays: each hold of it counts).
// The run names an entry of a held folder "<held>/<name>", where
// <held> is the held folder's name (see name_of): the kernel resolves it
// through the descriptor. Such names never leave the driver: a script or a
// program is given present() of one, messages shown() of one.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>
#include <string>
#include <vector>

namespace outputs {
namespace held {

// ---- Holding.

// Holds the folder that descriptor `fd` (an O_PATH or other descriptor of a
// folder, not taken) stands in, `st` from its fstat, `real` its absolute
// name when known (the checks of the kernel's own folders read it): the
// held descriptor, the same one for every later hold of that folder (put
// back at its number from `fd` where it was closed meanwhile; -1 with
// ESTALE where its number is another file's by now). When
// the process has no descriptor left, the soft limit on open files is
// raised toward the hard one first; -1 with errno (EMFILE, ENFILE) when
// that does not help. Close-on-exec, above the descriptors a shell hands a
// program. Each hold is one use of the folder, kept for the whole run
// unless let go: the folder stays held while any use of it is kept.
int hold(int fd, const struct stat& st, const std::string& real);
// One more use of held folder `fd` (a record that keeps its name apart
// from the hold that found it). False for a descriptor that is no held
// folder.
bool hold_again(int fd);
// Gives back one use of held folder `fd` (a claim that failed, whose names
// of it no one keeps). The last one closes it and forgets it, its
// spellings with it: its name then names nothing of the run's. The start
// folder is never let go.
void let_go(int fd);
// Every held folder's descriptor.
std::vector<int> descriptors();
// True when `fd` is one of them.
bool is_descriptor(int fd);
// True when held folder `fd` is that folder still. Where its descriptor was
// closed behind the run's back (a script's C library, a daemonising
// helper) the folder is found again and held at the same number, so every
// name of the run through it stays good: the start folder by "." (the
// working folder, which a script cannot change), any other by its absolute
// name as first found, checked by device and inode. False with errno
// ESTALE where that cannot be (the folder moved or removed meanwhile, its
// number another file's by now), with *why (when given) saying so; true
// for a descriptor that is no held folder.
bool usable(int fd, std::string* why = nullptr);
// True when held folder `fd` is the folder of device `dev` and inode `ino`.
bool is_folder(int fd, dev_t dev, ino_t ino);
// What held folder `fd` was when it was held (its identity stays), and its
// absolute name as first found (empty when unknown). False for a
// descriptor that is no held folder.
bool held_stat(int fd, struct stat* st, std::string* real = nullptr);

// ---- Names through held folders.

// `folder` and `name` joined by one '/' (none added after a folder that
// ends in one); `name` alone for an empty folder.
std::string join(const std::string& folder, const std::string& name);

// The process's own name of its descriptor `fd` ("/proc/self/fd/N"): the
// run's name of held folder `fd`, and of any other descriptor of its own
// for a call that takes only a name. Then the run's name of entry `rest` (a
// name relative to it, "" for the folder itself) in held folder `fd`.
std::string name_of(int fd);
std::string name_in(int fd, const std::string& rest);
// The held folder whose name `name` starts with at `at` (followed by '/' or
// the end): its descriptor, and in *end where that name ends; -1 when it
// starts with none.
int held_at(const std::string& name, size_t at, size_t* end);
// The held folder a name of the run lies in and the rest of the name after
// it ("" for the folder itself): for the calls made relative to the
// folder's descriptor (openat, fstatat, ...), checked to be usable(). -1
// for any other name, and (errno ESTALE) for one whose folder is not.
int split(const std::string& name, std::string* rest);
// True when `name` lies in a held folder (or is one).
bool is_held(const std::string& name);

// The calls the run makes on its own names: relative to the held folder's
// descriptor for a name in one (no walk of /proc), else on the name as it
// is. As their namesakes: the result, -1 with errno (ESTALE for a name in
// a held folder that is not usable(), never looked up by its name then).
int open(const std::string& name, int flags, mode_t mode = 0666);
int lstat(const std::string& name, struct stat* st);
int stat(const std::string& name, struct stat* st);

// ---- The start folder.

// The folder the process started in, held once before any thread starts
// (enable(); any walk before it holds it too): relative names are taken
// from it, whatever the working folder is later. Its descriptor is all the
// run needs: a start folder whose name is too long for getcwd, or that was
// removed, is held as well (making a file in a removed one fails as the
// kernel fails).
void note_start_folder();
// Its held descriptor, checked to be usable(), or -1 when it could not be
// held, or found again (*why, when given, then says so: see usable()).
int start_folder(std::string* why = nullptr);
// `name` as the run names it: a relative name within the held start folder
// (the kernel resolves it from there, whatever its length); else `name`.
std::string anchored(const std::string& name);

// ---- Spellings: the folders as the user's names spell them.

// Held folder `fd` is spelled `spelled` by a name of the user's ("" the
// start folder, "out" for out/x.txt): derived names spelled in that folder
// go there (resolved), messages name it so (the first spelling known).
void note_spelling(int fd, const std::string& spelled);
// The run's name of folder `dir` as a user's name spells it (empty: the
// start folder): the held folder first found for that spelling, else
// anchored(dir).
std::string resolved(const std::string& dir);
// Forgets the spellings (a library test that makes folders anew under
// names it used before); the held descriptors stay.
void forget_spellings();

// ---- Names handed out.

// The ordinary name a script or a program the run starts is given for
// `name` (a name of the run, or any other, returned as it is): the held
// folder's present absolute name, read from its descriptor when asked,
// joined with the rest. It works outside the driver (another process, a
// program that outlives the run) and goes stale if the folder is moved
// later. Empty with errno set where there is none: ENOENT for a removed
// folder, ENAMETOOLONG past PATH_MAX.
std::string present(const std::string& name);
// Where present() is past PATH_MAX, the name a script or a program started
// in the working folder is given for the file `name` (a name of the run):
// its last name joined to `dir`, a name of its folder as the process
// resolves names now (relative to the working folder, or absolute), when
// that fits and reaches that very file now. Like present(), it goes stale
// if a folder on its way is moved later. Empty with errno ENAMETOOLONG
// where there is none.
std::string reached_from(const std::string& name, const std::string& dir);
// The same from the folder as the user's names spell it (see
// note_spelling), the start folder being the working folder.
std::string reached_as_spelled(const std::string& name);

// ---- Messages.

// `name` (as the run names it) as messages give it: a held folder's name
// replaced by the folder as the user spelled it while that spelling still
// reaches it, else by its present absolute name (it was moved), else its
// absolute name as first found; any other name as it is.
std::string shown(const std::string& name);
// `text` (a message, a library's among them) with every name of a held
// folder in it given as shown() gives it.
std::string shown_text(const std::string& text);
// From now on everything the process writes on the C standard error stream
// (its own messages and its libraries', the loggers') goes through
// shown_text. Once, before any thread starts.
void show_on_stderr();
// C's own standard error stream, which writes descriptor 2 itself: what
// stderr was before show_on_stderr replaced it, null until then. A library
// that writes to fileno(stderr) (an interpreter's start, its fatal errors)
// finds no descriptor on the driver's stream and needs this one as stderr
// meanwhile, set only while no other thread may use stderr.
FILE* plain_stderr();

// ---- Room.

// The run's own work needs about `work` descriptors besides its held
// folders and the commit's locks (its inputs, its threads' files); set
// once, before the outputs are claimed.
void set_work_descriptors(int work);
// Makes room for `outputs` claimed outputs (the commit takes one lock file
// for each) beside every folder held now and the run's own work: raises the
// soft limit on open files toward the hard one when that is needed;
// `held_elsewhere`: descriptors the run holds open besides its held folders
// (a script's kept earlier files' folders). 0, or EMFILE when even the hard
// limit is too low.
int make_room(int outputs, int held_elsewhere = 0);
// The soft limit on open files now, for messages.
long open_limit();

// ---- /proc.

// True when /proc is mounted as the kernel's own file system: held names
// need it. Asked once, at start.
bool proc_mounted();

}  // namespace held
}  // namespace outputs
