// The run's outputs. An algorithm claims each output at set-up (every file
// it writes at a name the user gave or built from one) and gets its handle,
// an Output; writers open, read back and discard the output through it, and
// the output type alone decides what each means for that name: a staged
// output is written under a temporary and put in place by the one commit,
// once the whole run has succeeded (nothing goes in place earlier, so a
// failed run leaves every earlier file as it was), a direct one is written
// as it is, and a name that is none of the run's outputs is a plain file the
// run made, created exclusively (entered in the cleanup
// registry, removed when the run fails). A writer that has only a name (an
// index opened through a generic path) gets the same answers by name: a hash
// lookup, never a scan.
//
// A staged output is written under a temporary name beside the file it
// finally becomes and put in place (renamed) when the run has succeeded, so
// a final name holds what it held before the run (nothing, or an earlier
// complete file) until the whole result is there: an interrupted, failed or
// killed run never removes or truncates a file someone else made, and never
// leaves a half-written file under a name that Make-style tools take as done.
// Staging needs room for the new file beside the old one until then; a
// sharded write without a temporary directory keeps its part files beside
// the output too, so that folder needs room for about twice the new file.
//
// Direct, never staged, with no temporary, no index and no cleanup entry:
// the descriptor names ("-" for standard output, /dev/stdout, /dev/stderr,
// /dev/fd/N, /proc/self/fd/N) whatever they resolve to, and any other path
// that is a FIFO, a device or a socket. A regular file is staged wherever it
// lies (/dev/shm included). The descriptor names are written through the
// descriptor the process already has, so a redirection keeps its file, its
// offset and its append mode.
//
// A symbolic link given as an output stays a link: the file it names is
// written (made when the link dangles), and the indexes go beside the name
// given, as readers look for them there. A link at an index name is one
// too: the new index goes into the file it names, and no link of a chain the
// run writes through is moved aside or removed as an earlier index.
//
// A shared folder is a sticky one others may write (world- or
// group-writable). What another user (neither the runner nor the folder's
// owner) made there is never followed or written, whoever runs: claim()
// walks each name folder by folder (name_walk.h) and refuses an output when
// a link on the way, a folder's as much as the last name's, is such a one
// (the kernel's fs.protected_symlinks rule, applied where the run follows
// links itself), or when its name or the end of its chain is such a FIFO,
// socket or device (fs.protected_fifos, at any setting). The descriptor
// names are exempt: their file is the one the shell gave the process. A
// name under /proc or /sys other than those is refused: /proc/PID/fd/1 of
// another process leads to that process's file.
//
// Every name the run uses for an output (its folder, its temporaries, its
// part files, the commit, the removals of a failed run) is fixed at set-up:
// relative names are taken from the folder the process started in, never
// from the working folder of the moment. Messages give the names as the
// user spelled them.
//
// Set-up records what stands at each final name (nothing, or one file by
// device and inode); at the commit a name is written into only while it
// still holds that file, opened without following a link or waiting, so
// whatever another user puts there during the run is never written through
// (see commit_all).
//
// Outputs are put in place by group, a data file with its indexes (see
// commit_all in output_commit.cpp). Every temporary name and part file begins
// with kTempPrefix; after a run killed with SIGKILL they can be removed with
//   find DIR -maxdepth 1 -name '.qvtmp-*' -exec rm -rf {} +
// (DIR each output's folder, and the --temp_dir folder, whose job<pid>-*
// folders a killed run leaves: rm -rf TEMP_DIR/job<pid>-*) once no run
// writes there.
//
// A name the run derives for itself (a part file, a chunk, a group file, an
// index of a temporary), none of the run's outputs, is created exclusively
// and never opened as found: in a folder others may write, whatever is found
// at such a name is theirs (see Output::open).
//
// The output type uses the cleanup registry (cleanup_registry.h), never the
// other way: its lock is taken inside a creation hold (cleanup::Creating) and
// before the registry's own lock, never around a creation hold.
#pragma once

#include <fcntl.h>
#include <stdint.h>
#include <sys/types.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace outputs {

inline constexpr const char* kTempPrefix = ".qvtmp-";

// Turns staging on for this process (the driver, before any algorithm is
// built). Off by default, so library tests write where they are told.
// `run_temp_dir`: the run's own temporary folder (--temp_dir or
// QUORVANE_TMPDIR), empty when there is none; the part files of a direct
// output then go to system_temp_dir(), which claim() checks.
void enable(const std::string& run_temp_dir = {});
bool enabled();

struct OutputFile;  // the record behind a handle (output_registry.h)

// The handle of one output. Cheap to copy; valid for the whole run. Made by
// claim(), or from a name (then looked up, by hash, when used), so a writer
// given only a name asks the same questions. For a name that is none of the
// run's outputs every call acts on that name as a plain file.
class Output {
 public:
  Output() = default;
  explicit Output(std::string path) : path_(std::move(path)) {}

  // The name the user gave.
  const std::string& path() const { return path_; }
  bool empty() const { return path_.empty(); }
  // True for a direct output (a descriptor name, a FIFO, a device, a
  // socket): written as it is, never staged, no index beside it.
  bool direct() const;

  // The one open for writing: takes the creation hold, makes the temporary
  // of a staged output on its first open (with the mode and group of the file
  // it replaces, entered in the cleanup registry), opens it with open(2)
  // `flags`; a direct output through the process's own descriptor for a
  // descriptor name; any other name as it is, entered in the cleanup
  // registry (its entry id in *id, 0 when none was made). With staging on,
  // such a name (one the run derives) is created with O_EXCL and opened with
  // O_NOFOLLOW: EEXIST when anything (a file, link, FIFO, device, socket or
  // folder) stands there that this run did not create (cleanup::made), which
  // is never opened. A FIFO or device is opened outside the creation hold
  // (cleanup::NotCreating): its open may wait for good. With staging on, a
  // file found at a name no algorithm claimed, without the temporaries'
  // prefix and not made by this run, is never opened: writing it is a
  // writer's mistake (std::logic_error naming it). The descriptor
  // (close-on-exec), or -1 with errno set.
  int open(int flags = O_WRONLY | O_CREAT | O_TRUNC, int64_t* id = nullptr) const;
  // The same as a stdio stream, `mode` "w" or "wb": a new file.
  // Null with errno on failure (EINVAL for any other mode).
  FILE* open_stream(const char* mode, int64_t* id = nullptr) const;
  // For a library that opens by name (LMDB): the name to create, under the
  // same creation hold: for a staged output its temporary, made on the first
  // call; the same name again later. The name itself for anything else.
  // Empty, with errno set, when the temporary cannot be made.
  std::string for_writing() const;
  // The name holding what this run has written so far: the temporary once
  // opened for writing, else the name itself.
  std::string for_reading() const;

  // Removes what this run wrote for a staged output (its temporary) and
  // forgets it; the final name is left alone. False for anything else.
  bool discard() const noexcept;
  // A writer's removal of what it wrote at this name, whatever it is: a
  // staged output's temporary is discarded; a final name (staged or direct)
  // and an index name beside one of the run's outputs that the run has not
  // claimed (an earlier index, never the run's) are left alone; any other
  // file is unlinked and its cleanup entries dropped.
  void remove() const noexcept;

 private:
  friend Output claim(const std::string&, const std::string&, bool);
  Output(std::string path, OutputFile* file) : path_(std::move(path)), file_(file) {}
  std::string path_;
  OutputFile* file_ = nullptr;  // the record claimed, when the claim made one
};

// A refusal of an output (claim, check_prefix): what() is the whole text.
// `err` is the system's reason when the refusal comes down to it (the
// kernel's answer to making the file there: ENOENT, EACCES, EISDIR,
// ENOTDIR, ELOOP, ENAMETOOLONG, ...), 0 when the reason is the run's own
// rule (another user's link, a stream's rules, no room for the run's own
// descriptors): a script may catch the first and go on; the second fails
// the run whatever the script does.
struct Refused : std::invalid_argument {
  Refused(const std::string& text, int e) : std::invalid_argument(text), err(e) {}
  int err;
};

// The claim of one output at set-up: its record is made, the output checked
// and its handle returned, all from one walk of the name. Refuses (throws
// std::invalid_argument) an existing path that is a directory (EISDIR), a
// descriptor name whose descriptor was not inherited (see
// note_inherited_descriptors) or is not open for writing, a name that can
// never exist (ENAMETOOLONG, a symlink loop: ELOOP), a link (of any folder
// on the way too), FIFO, socket or device another user made in a shared
// folder (see above; judged before anything else), a name under /proc or
// /sys, an index name that holds a FIFO, socket or device
// (an index is a regular file), an existing file the caller may not
// write (EACCES), and a directory in which a file cannot be made: it probes
// by creating and removing a temporary there, so the real reason (EACCES,
// EROFS, ENOTDIR, ENOENT, ENOSPC) is reported. A direct output without a
// run's temporary folder has its part files' folder (system_temp_dir())
// probed the same way. `message`, when not empty, is the text a failure to
// open this output is known by; it is printed first (its last "%s" replaced
// by the reason, for texts that end in it) and the reason on the next line.
// An index of a direct output is nothing. `streams` false: a writer that
// cannot stream refuses a direct output. Claims made after check_removals()
// are checked as it checks. A name recorded by note_name (a script's
// argument claimed late) is walked as it resolves now and held to what stood
// there (see note_name). Room is made for the descriptors the output takes
// (its folder held, its lock at the commit), raising the soft limit on open
// files toward the hard one if need be; an output that finds none is
// refused with "Too many open files", never failed after the work. A
// refusal is a Refused. Makes nothing while staging is off (the handle then
// acts on the plain name).
Output claim(const std::string& path, const std::string& message = {}, bool streams = true);

// A name a writer claims only once the run is under way (a script's
// argument, claimed at its first write) is the folder entry its name
// reaches then, as a plain open resolves it (claim() walks it from the
// start folder, the folders as they stand at that moment). note_name()
// records, at set-up, which folder entry the name reaches then (its folder's
// identity and last name) and what stands there (nothing, or the file at
// the end of its chain of links; the chain stops at a link another user
// made in a shared folder, which is never followed): when the claim reaches
// that same entry, what another user put there since is refused. It holds,
// claims and refuses nothing. A descriptor name is not recorded: its file is
// the one the shell gave the run.
void note_name(const std::string& path);
// A name claimed late that its writer writes in place (a script's
// argument, whose earlier file the writer keeps aside itself): nothing of
// it is committed, so the folders its claim held are let go, and it takes
// no descriptor of the run's from then on.
void written_in_place(const std::string& path);
// Room for `descriptors` more that a writer of `path` holds itself (a
// script's argument's keeps), beside what the run's outputs take and the
// `held` it holds open already; the soft limit raised toward the hard one
// if need be; a Refused as claim() refuses an output that finds none.
void room_for(const std::string& path, size_t descriptors, size_t held);
// A folder entry as a folder's identity and a last name: what a script's
// name is compared with its arguments by.
struct EntryPlace {
  dev_t dev = 0;
  ino_t ino = 0;
  std::string base;
  bool operator<(const EntryPlace& o) const {
    return dev != o.dev ? dev < o.dev : ino != o.ino ? ino < o.ino : base < o.base;
  }
};
// The folder entries `name`, as spelled now, reaches (a look, holding
// nothing): the entry itself (its folders resolved, an absolute or relative
// name, "..", links on the way) and, with `follow_last`, each link of the
// chain at its end and where that chain ends. Entries whose folder is
// missing are left out.
std::vector<EntryPlace> reached_entries(const std::string& name, bool follow_last);
// Where a name recorded by note_name stands now, as a folder's identity
// and a last name: the entry its own name reaches now, as the kernel
// resolves it (a look, holding nothing). False when no folder holds it now
// (a folder on the way is missing).
bool argument_place(const std::string& path, EntryPlace* place);
// A temporary the run made in a folder for one of its outputs: its last
// name there and the output it stands for.
struct FolderFile {
  std::string base;
  std::string output;
};
// The run's own files in the folder of identity (`dev`, `ino`): every
// staged output's temporary there. Known from the run's records alone: no
// look at the folder.
std::vector<FolderFile> run_files_in(dev_t dev, ino_t ino);
// `path` without repeated '/' and "." components: the one spelling of a
// name that only differs in those ("out/x.txt", "./out//x.txt"). ".." stays
// (through a link it is another folder), and a name that ends as a folder's
// does ("x/", "x/.") keeps one trailing '/': it is no spelling of x.
std::string plain_name(const std::string& path);

// The last check of set-up, once every algorithm has claimed its outputs:
// every name a commit will move away (the old index names beside each
// output, its name given, each link of its chain and its target) that the
// caller could not remove (a folder it may not write, another user's file in
// a sticky folder) is refused, with the output's known message and the name.
// What stands at each of those names is recorded: the commit moves aside
// only what was there (see commit_all).
void check_removals();

// For an output that names several files (a prefix the writer adds endings
// to): refuses "-" and the other descriptor names (/dev/stdout, /dev/stderr,
// /dev/fd/N, /proc/self/fd/N, in any spelling), which name one stream, and a
// prefix whose folder is /dev itself or lies in /proc or /sys (a device such
// as /dev/null), naming that folder; its folder is walked as claim() walks
// a name (another user's link on the way is refused). A prefix that ends in
// '/' is joined with its endings first: when the folder it names is missing
// or no folder, it is refused as `first` (the first file the writer claims
// under it) would be, "cannot write output FIRST: its directory DIR: WORDS",
// before the prefix's own claim meets a name no file can have.
void check_prefix(const std::string& prefix, const std::string& message = {}, const std::string& first = {});

// The descriptor a descriptor name means, else -1: "-" and /dev/stdout 1,
// /dev/stderr 2, /dev/fd/N and /proc/self/fd/N N, in any spelling the system
// reads as one of them (repeated '/', "." components and links of the
// folders resolved: /dev//stdout, /dev/./stdout, /proc/thread-self/fd/1,
// /proc/<own pid>/fd/1).
int descriptor_named(const std::string& path);
// Records the descriptors open now as the ones the process inherited: the
// driver's first step, before it opens any file of its own. A descriptor
// name whose descriptor was not open then is refused by claim(): it would
// name a file of the driver's own by the time it is written.
void note_inherited_descriptors();
// Puts /dev/null (for reading at 0, for writing at 1 and 2) at each
// standard descriptor that is closed, after note_inherited_descriptors():
// the first file the run opens would otherwise take the number, and every
// print or message to it would reach that file (or fail on it, one opened
// to read). The descriptor stays one that was not inherited; the programs
// the run starts inherit /dev/null there, as any standard descriptor.
void fill_closed_standard();
// True when descriptor `fd` was open when note_inherited_descriptors() ran
// (any descriptor when it never ran, as in a library test).
bool inherited_descriptor(int fd);
// Refuses (as claim() does, std::invalid_argument) a descriptor name whose
// descriptor was not inherited; any other name passes. For a check that
// must come before anything looks at the file it names.
void check_descriptor(const std::string& path, const std::string& message = {});

// The folder `dir` names (a temporary folder), walked as claim() walks a
// name and held for the run: the run's name of it (see held_folders.h);
// empty with the reason in *refusal for a link another user made in a
// shared folder on the way or a folder under /proc or /sys, or with errno
// set when it is no folder (or no descriptor is left to hold it).
std::string hold_folder(const std::string& dir, std::string* refusal);

// `name` as the run names it: a relative name is taken from the folder the
// process started in (the walks of the run's names start there), whatever
// the working folder is now (see held::anchored).
std::string anchored(const std::string& name);

// The size of the file staged output `path` is written to (its temporary
// until the commit, its file after it), through the folder set-up found for
// it, wherever that folder is now; -1 for any other name (a direct or
// remote output: ask its file) or when it cannot be had.
int64_t staged_size(const std::string& path);

// True when `path` leads to a FIFO, socket or device (/dev/null, a
// terminal): a file written as it is, never staged, never the run's to
// remove, whoever's it is.
bool names_a_stream(const std::string& path);

// True when `path` is a descriptor name for standard output: "-",
// /dev/stdout, /dev/fd/1, /proc/self/fd/1, in any spelling.
bool names_stdout(const std::string& path);
// True when standard output is one of the run's outputs (claimed under such
// a name).
bool writes_stdout();
// Where a line that is not an output's own content goes (a summary, a
// histogram, a diagnostic the run has always printed on standard output):
// standard output, unless the run writes an output there, then standard
// error, so that a stream holds nothing but its format.
FILE* info_stream();

// The handle's calls for a writer that has only the name (see Output).
bool is_direct(const std::string& path);
int open(const std::string& path, int flags = O_WRONLY | O_CREAT | O_TRUNC, int64_t* id = nullptr);
FILE* open_stream(const std::string& path, const char* mode, int64_t* id = nullptr);
std::string for_writing(const std::string& path);
std::string for_reading(const std::string& path);
// Also by the temporary's own name.
bool discard(const std::string& path) noexcept;
void remove(const std::string& path) noexcept;

// True when `path` is the final name of an output: staged (it holds what it
// held before until the commit) or direct (a device, a FIFO, "-"). Never the
// run's to remove.
bool is_final_name(const std::string& path);
// cleanup::add(path) for a file a writer makes at `path` itself, unless the
// name is never the run's to remove (a final name, an earlier index beside
// one of the run's outputs; see Output::remove): 0 then.
int64_t enter(const std::string& path);

// Opens a name the output type gave (a staged output's temporary, a name
// written as it is) with open(2) `flags`: standard output for "-", a
// duplicate of the process's own descriptor for /dev/stdout, /dev/stderr,
// /dev/fd/N and /proc/self/fd/N (a new open of /dev/stdout would start at
// offset 0 of a redirected file and truncate it). A name the run derives
// (see Output::open) is created exclusively, entered as the run's own, and
// never opened through a link. The descriptor (close-on-exec), or -1 with
// errno set.
int open_file(const std::string& name, int flags);

// Where a temporary that belongs beside no output goes ($TMPDIR, else /tmp,
// walked once for the run as every folder the run writes in): the
// intermediates of a direct output.
std::string system_temp_dir();
// The name the intermediates of output `path` are derived from: `path`
// itself, in the folder set-up resolved for it (they go beside it, or into
// the run's temporary directory `tmpdir` when there is one), but for a
// direct output, beside which nothing is made, the same base name in
// system_temp_dir().
std::string temp_stem(const std::string& tmpdir, const std::string& path);

// The template of a temporary or part file in `dir` (the folder set-up
// resolved for that spelling; relative to the folder the run started in):
// dir/kTempPrefix + lead + "XXXXXX" + trail, its last component cut to the
// file-name limit (lead first, from its front, then trail from its front, so
// the ending that decides compression and index kind stays). The length of
// the trail as kept in `suffix_len` (for mkstemps).
std::string temp_template(const std::string& dir, const std::string& lead, const std::string& trail,
                          int* suffix_len = nullptr);

// A commit that stopped part-way: what() is the whole report (the failure,
// then what was replaced and where each finished file not put in place is
// kept).
struct CommitError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Puts every written output in place, one group (a data file and its indexes)
// at a time. Runs committing one final path take turns on a lock file under
// /tmp named after the path (see commit_locks.h); the wait holds nothing the stop-signal path
// needs. The old index names beside the data (the claimed ones and the stale
// ones a reader may look for, from index_names.h) are moved aside within
// their folder before the data is put in place, removed once it is, and put
// back when it is not; one where nothing stood at set-up and something
// stands now keeps the whole group out ("Not replaced", something else was
// put at that name): it is no earlier index, and may be another user's file
// that readers would take for the new data's index. Each temporary is
// flushed to disk before its rename, each index renamed only after its data,
// the folder flushed after. A rename refused where writing over the file
// would not be (EBUSY, EXDEV, EPERM) copies the finished file into the
// existing one instead, once the room for it is reserved, and only when the
// name still holds the file seen at set-up (opened with O_NOFOLLOW|O_NONBLOCK
// and checked by fstat; truncated, synced and given its time through that
// descriptor): anything else there is "Not replaced" (something else was put
// at the name during the run). A copy that cannot start leaves the earlier
// file as it was; one that fails part way, or whose file another process
// changes meanwhile (its length is watched around every write, and the file
// is read back before it counts as replaced), is reported as "Damaged". An
// index copied so must have its room before its data is touched: one that
// cannot follow keeps the whole group as it was. Each index put in place is
// made no older than its data (readers warn of an older index). At the
// first failure it stops; the finished temporaries of the groups not in place
// are kept, and CommitError names them. Once the locks are taken it holds off
// the stop-signal path: a signal then waits for it (further ones are held and
// dropped; CommitHold in run_end.h), and in_place_names() says what is new.
void commit_all();
// The outputs a commit has put in place so far, comma-separated (the stop
// path's report).
std::string in_place_names();

// Part files: `part` holds a piece of output `output` (a shard's part of a
// sharded write, a sorter's chunk of it). Messages about a part name the
// output instead. `output` may itself be a part or a temporary.
void note_part(const std::string& part, const std::string& output);
// The output a user asked for that `file` is written for: the output of a
// staged temporary or of a noted part (followed to the end of the chain),
// else `file` itself.
std::string user_name(const std::string& file);

// The folder entry a write to `path` makes: the one its chain of symbolic
// links finally names (made when the chain dangles), `path` itself when it
// is no link: its folder's device and inode and its last name (`located`),
// or, when a folder on the way is not there, the name it would have
// (`lexical`, spelled from the start folder). A look: nothing is held.
struct Place {
  bool located = false;
  dev_t dev = 0;
  ino_t ino = 0;
  std::string base;
  std::string lexical;
};
Place final_place(const std::string& path);

// The name messages give index `index` of file `data`: user_name(index)
// when that is another name, else the output `data` is written for (the
// index of an intermediate carries nothing of it), else `index` itself.
std::string index_user_name(const std::string& index, const std::string& data);

// Forgets every entry (tests).
void reset() noexcept;

}  // namespace outputs
