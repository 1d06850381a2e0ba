// Outputs are written under temporary names and renamed into place when the
// run has succeeded. A final name therefore always holds what it held before
// the run (nothing, or an earlier complete file) until the whole result is
// there: an interrupted, failed or killed run never removes or truncates a
// file someone else made, and never leaves a half-written file under a name
// that Make-style tools take as done.
//
// The driver switches staging on; every output an algorithm claims is then
// checked at set-up (see check_and_stage) and entered here. The code that
// opens files asks for_writing() / for_reading() for the name to use, so
// writers keep the user's name for their messages. Outputs that are not
// regular files ("-", a FIFO, a device such as /dev/null) are written in
// place and get no index.
//
// Every temporary name begins with kTempPrefix and lies in the output's own
// directory (renames stay within one file system). After a run killed with
// SIGKILL they can be removed with
//   find DIR -maxdepth 1 -name '.qvtmp-*' -delete
// once no run writes into DIR.
#pragma once

#include <string>

namespace outputs {

inline constexpr const char* kTempPrefix = ".qvtmp-";

// Turns staging on for this process (the driver, before any algorithm is
// built). Off by default, so library tests write where they are told.
void enable();
bool enabled();

// True for an output written in place: "-", or an existing path that is not
// a regular file once symbolic links are followed (a FIFO, /dev/null,
// /dev/stdout).
bool in_place(const std::string& path);

// The set-up check of one claimed output, then its entry. Refuses (throws
// std::invalid_argument) an existing path that is a directory (EISDIR), and a
// directory in which a file cannot be made: it probes by creating and
// removing a temporary there, so the real reason (EACCES, EROFS, ENOTDIR,
// ENOENT, ENOSPC) is reported. `message`, when not empty, is the text a
// failure to open this output is known by; it is printed first (its last
// "%s" replaced by the system's reason, for texts that end in it) and the
// reason on the next line. Outputs written in place, and the index of an
// output written in place (`path` is a claimed in-place output plus an index
// suffix), are neither checked nor staged. Does nothing while staging is off.
void check_and_stage(const std::string& path, const std::string& message = {});

// Where a temporary that belongs beside no output goes ($TMPDIR, else /tmp):
// the intermediates of an output written in place.
std::string system_temp_dir();
// The name the intermediates of output `path` are derived from: `path`
// itself (they go beside it, or into the run's temporary directory `tmpdir`
// when there is one), but for an output written in place (/dev/stdout, a
// FIFO), beside which nothing is made, the same base name in
// system_temp_dir().
std::string temp_stem(const std::string& tmpdir, const std::string& path);

// True when `path` is an output of this run written under a temporary name.
bool is_staged(const std::string& path);

// The name to create when `path` is opened for writing: for a staged output
// a new unique file "<dir>/.qvtmp-XXXXXX-<name>" (keeping the name's ending,
// which decides compression and index kind), made with the usual
// permissions and entered in the cleanup registry; the same name again when
// the output is opened once more. `path` itself for anything else. Empty,
// with errno set, when the temporary cannot be made.
std::string for_writing(const std::string& path);
// The name holding what this run has written so far for `path`: its
// temporary once opened for writing, else `path`.
std::string for_reading(const std::string& path);

// Removes what this run wrote for staged output `path` (its temporary; `path`
// may also name the temporary itself) and forgets it; the final name is left
// alone. False when `path` is neither.
bool discard(const std::string& path) noexcept;

// For writers that write a whole file aside and then publish it: a new unique
// file named like a staged output's temporary beside `path`, made, entered in
// the cleanup registry and private (mode 0600); its name in `name`. The
// descriptor, or -1 with errno set.
int make_temp_beside(const std::string& path, std::string& name);
// Publishes such a finished file `temp` as output `path`: for a staged output
// it becomes the output's temporary (renamed into place with the others when
// the run succeeds); otherwise it is renamed onto `path` at once and `path`
// takes its place in the cleanup registry. Gives the file the usual
// permissions. False with errno set when it cannot be done (`temp` is then
// still there).
bool publish(const std::string& temp, const std::string& path);

// Puts every written output in place: the previous index of each output
// being replaced is removed first, then the data files are renamed, then
// their indexes. Holds off the stop-signal path while it runs, so a signal
// either comes before (nothing is replaced) or after (everything is).
// Throws std::runtime_error naming the output and the reason on failure.
void commit_all();
// Puts output `path` (and its index) in place now, as commit_all does: for an
// output complete before the run ends that stays useful whatever happens
// later (a count table, a pileup file another run can start from). Nothing
// for anything else.
void commit(const std::string& path);

// Part files: `part` holds a piece of output `output` (a shard's part of a
// sharded write). Messages about a part name the output instead.
void note_part(const std::string& part, const std::string& output);
// The output a user asked for that `file` is written for: the output of a
// staged temporary or of a noted part, else `file` itself.
std::string user_name(const std::string& file);

// Forgets every entry (tests).
void reset() noexcept;

}  // namespace outputs
