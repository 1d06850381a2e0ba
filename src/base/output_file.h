// The run's outputs. Each output a run writes is one OutputFile, made when an
// algorithm claims it at set-up and looked up by the name the user gave
// whenever a writer opens, reads back, discards or commits it.
//
// A regular output is written under a temporary name beside the file it
// finally becomes and renamed into place when the run has succeeded, so a
// final name holds what it held before the run (nothing, or an earlier
// complete file) until the whole result is there: an interrupted, failed or
// killed run never removes or truncates a file someone else made, and never
// leaves a half-written file under a name that Make-style tools take as done.
// Staging needs room for the old and the new file side by side until then.
//
// Written in place, never renamed, with no temporary, no index and no
// cleanup entry: the descriptor names ("-" for standard output,
// /dev/stdout, /dev/stderr, /dev/fd/N, /proc/self/fd/N) whatever they
// resolve to, and any other path that is a FIFO, a device or a socket. A
// regular file is staged wherever it lies (/dev/shm included). The
// descriptor names are written through the descriptor the process already
// has, so a redirection keeps its file, its offset and its append mode.
//
// A symbolic link given as an output stays a link: the file it names is
// written (made when the link dangles), and the indexes go beside the name
// given, as readers look for them there.
//
// Outputs are committed by group, a data file with its indexes (see
// commit_all). Every temporary name and part file begins with kTempPrefix;
// after a run killed with SIGKILL they can be removed with
//   find DIR -maxdepth 1 -name '.qvtmp-*' -exec rm -rf {} +
// (DIR each output's folder, and the --temp_dir folder, whose job<pid>
// folders a killed run leaves) once no run writes there.
#pragma once

#include <sys/types.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace outputs {

inline constexpr const char* kTempPrefix = ".qvtmp-";

// Turns staging on for this process (the driver, before any algorithm is
// built). Off by default, so library tests write where they are told.
// `run_temp_dir`: the run's own temporary folder (--temp_dir or
// QUORVANE_TMPDIR), empty when there is none; the part files of an output
// written in place then go to system_temp_dir(), which claim() checks.
void enable(const std::string& run_temp_dir = {});
bool enabled();

// One output of the run.
struct OutputFile {
  std::string path;    // the name the user gave
  std::string target;  // the file finally written: path, or what its symlink names
  std::string temp;    // the temporary written so far, empty before the first open
  bool inPlace = false;
  bool early = false;  // not claimed at set-up (a whole file written aside): put in place when finished
  bool done = false;   // such an output once in place: no longer the run's to stage
  int indexOf = -1;    // the output whose index this is
  std::vector<int> indexes;  // this output's claimed indexes
  // The symbolic links passed from path to target (path first when it is
  // one): a reader may look for an index beside any of them.
  std::vector<std::string> links;
  std::string message;  // the text a failure to write it is known by
  // What an existing file at the target had, for the file replacing it.
  bool existed = false;
  mode_t mode = 0;
  gid_t group = 0;
};

// True for an output written in place (see above).
bool in_place(const std::string& path);

// The claim of one output at set-up: its OutputFile is made and the output
// checked. Refuses (throws std::invalid_argument) an existing path that is a
// directory (EISDIR), a name that can never exist (ENAMETOOLONG, a symlink
// loop: ELOOP), an existing file the caller may not write (EACCES), and a
// directory in which a file cannot be made: it probes by creating and
// removing a temporary there, so the real reason (EACCES, EROFS, ENOTDIR,
// ENOENT, ENOSPC) is reported. An output written in place without a run's
// temporary folder has its part files' folder (system_temp_dir()) probed the
// same way. `message`, when not empty, is the text a failure to open this
// output is known by; it is printed first (its last "%s" replaced by the
// reason, for texts that end in it) and the reason on the next line. An
// index of an output written in place is nothing. `streams` false: a writer
// that cannot stream refuses an output written in place. Claims made after
// check_removals() are checked as it checks. Does nothing while staging is
// off.
void claim(const std::string& path, const std::string& message = {}, bool streams = true);

// The last check of set-up, once every algorithm has claimed its outputs:
// every name a commit will move away (the old index names beside each
// output, its name given, each link of its chain and its target) that the
// caller could not remove (a folder it may not write, another user's file in
// a sticky folder) is refused, with the output's known message and the name.
void check_removals();

// For an output that names several files (a prefix the writer adds endings
// to): refuses "-", which names no file, saying a prefix is needed.
void check_prefix(const std::string& prefix, const std::string& message = {});

// Where a temporary that belongs beside no output goes ($TMPDIR, else /tmp):
// the intermediates of an output written in place.
std::string system_temp_dir();
// The name the intermediates of output `path` are derived from: `path`
// itself (they go beside it, or into the run's temporary directory `tmpdir`
// when there is one), but for an output written in place, beside which
// nothing is made, the same base name in system_temp_dir().
std::string temp_stem(const std::string& tmpdir, const std::string& path);

// The template of a temporary or part file in `dir`:
// dir/kTempPrefix + lead + "XXXXXX" + trail, its last component cut to the
// file-name limit (lead first, from its front, then trail from its front, so
// the ending that decides compression and index kind stays). The length of
// the trail as kept in `suffix_len` (for mkstemps).
std::string temp_template(const std::string& dir, const std::string& lead, const std::string& trail,
                          int* suffix_len = nullptr);

// True when `path` is the final name of an output: staged (it holds what it
// held before until the commit) or written in place (a device, a FIFO, "-").
// Never the run's to remove.
bool is_final_name(const std::string& path);

// The name to create when `path` is opened for writing: for a staged output
// its temporary, made on the first call (with the mode and group of the file
// it replaces, or the usual permissions) and entered in the cleanup
// registry; the same name again when the output is opened once more. `path`
// itself for anything else. Empty, with errno set, when the temporary cannot
// be made.
std::string for_writing(const std::string& path);
// The name holding what this run has written so far for `path`: its
// temporary once opened for writing, else `path`.
std::string for_reading(const std::string& path);
// for_writing for a writer that adds to an existing file (an append, an
// update in place): a temporary made now starts as a copy of the final file,
// so the output put in place is the whole file. Empty with errno on failure.
std::string for_updating(const std::string& path);

// Opens `name` (what for_writing gave) with open(2) `flags`: standard output
// for "-", a duplicate of the process's own descriptor for /dev/stdout,
// /dev/stderr, /dev/fd/N and /proc/self/fd/N. The descriptor (close-on-exec),
// or -1 with errno set.
int open_file(const std::string& name, int flags);

// For writers that write a whole file at once (a table, a model, a panel):
// opens output `path` for writing, in place or under its temporary. An
// output not claimed at set-up gets its OutputFile now and is put in place by
// finish_whole(). -1 with errno set when it cannot be opened.
int open_whole(const std::string& path);
// The writer has closed the file complete: an output not claimed at set-up
// is put in place now; a claimed one waits for the commit. False with errno
// set when it cannot be done (the temporary is then removed).
bool finish_whole(const std::string& path);

// Removes what this run wrote for staged output `path` (its temporary; `path`
// may also name the temporary itself) and forgets it; the final name is left
// alone. False when `path` is neither.
bool discard(const std::string& path) noexcept;

// A commit that stopped part-way: what() is the whole report (the failure,
// then what was replaced and where each finished file not put in place is
// kept).
struct CommitError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Puts every written output in place, one group (a data file and its
// indexes) at a time. Runs committing one final path take turns on a lock
// file under /tmp named after the path (see commit_locks.h); the wait
// holds nothing the stop-signal path needs. The old index names beside the
// data (the claimed ones and the stale ones a reader may look for) are moved
// aside within their folder before the data is put in place, removed once it
// is, and put back when it is not; each temporary is flushed to disk before
// its rename, each index renamed only after its data, the folder flushed
// after. A rename refused where writing in place would not be (EBUSY, EXDEV,
// EPERM) copies the finished file into the existing one instead, once the
// room for it is reserved: a copy that cannot start leaves the earlier file
// as it was; one that fails part way is reported as "Damaged". At the first
// failure it stops; the finished temporaries of the groups not in place are
// kept, and CommitError names them. Once the locks are taken it holds off
// the stop-signal path: a signal then waits for it, and in_place_names()
// says what is new.
void commit_all();
// Puts output `path` (and its index) in place now, as commit_all does: for an
// output complete before the run ends that stays useful whatever happens
// later (a count table, a pileup file another run can start from). Nothing
// for anything else.
void commit(const std::string& path);
// The outputs a commit has put in place so far, comma-separated (the stop
// path's report).
std::string in_place_names();

// Part files: `part` holds a piece of output `output` (a shard's part of a
// sharded write). Messages about a part name the output instead.
void note_part(const std::string& part, const std::string& output);
// The output a user asked for that `file` is written for: the output of a
// staged temporary or of a noted part, else `file` itself.
std::string user_name(const std::string& file);

// Forgets every entry (tests).
void reset() noexcept;

}  // namespace outputs
