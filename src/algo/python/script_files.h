// What a Python script does to the files and the process of the run, kept
// within the run's rules: the files it writes under its arguments are
// written in place, as plain Python writes them, once claimed (at the first
// change of the folder entry the name reaches then: checked as any output
// of the run, held to what stood there when the script was loaded when it
// is the same entry), the earlier file kept aside and put back when the
// run fails or is stopped (output/kept_files.h); a name relative to a folder
// descriptor that reaches an argument is that argument; listings leave out
// the run's own files, and a folder the script removes goes with the
// earlier files kept there (script_folders.h); an argument that still holds
// its earlier file is never moved away, and nothing but a file is made at
// its name; an argument that names a descriptor ("-", /dev/stdout) is
// written through the copy of it kept when the script was loaded, and never
// removed, truncated, replaced or changed, under any descriptor name whose
// file is its own; a script cannot end, replace or fork the driver's
// process, and the programs it starts get the signals the driver ignores
// back at their defaults and end with a failed or stopped run
// (script_children.h).
// Every hook runs with the interpreter lock held.
#pragma once

#include "algo/python/quorvane_module.h"
#include "algo/python/script_folders.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

class Algo;

namespace pyscript {

// Names the script method called on this thread while it lives: "run",
// "__init__", or kModuleLevel while the script file itself runs. Exits are
// reported with it.
class InMethod {
 public:
  explicit InMethod(const char* method);
  ~InMethod();
  InMethod(const InMethod&) = delete;
  InMethod& operator=(const InMethod&) = delete;

 private:
  const char* previous_;
};
inline constexpr const char* kModuleLevel = "module level";

// The line that says the script tried to end the process: `call` as the
// script wrote it ("sys.exit(3)", "os._exit(0)"), `method` from InMethod
// (null: a thread the script started).
std::string exitLine(const std::string& call, const char* method);


// Records a file Context.tempfile made (`made`, the name the run made it
// under), by the name handed to the script (`handed`): the script's open()
// or os.open of it to write goes through the run's own reopen of the files
// it made (see outputs::open_file), which never makes the file anew once a
// stop or a failed run has removed it.
void noteTempfile(const std::string& handed, const std::string& made);

// The outputs of one Python algorithm's script, and the first thing the
// script did that fails the run whatever it then catches.
class ScriptFiles {
 public:
  explicit ScriptFiles(Algo* algo) : algo_(algo) {}
  ~ScriptFiles();
  ScriptFiles(const ScriptFiles&) = delete;
  ScriptFiles& operator=(const ScriptFiles&) = delete;

  // At set-up, before the script runs, for its arguments `argv`: an
  // argument naming a descriptor (/dev/fd/N, /proc/self/fd/N, /dev/stdout,
  // in any spelling) that was not open when the process started is refused
  // (std::invalid_argument naming it); one that was is duplicated now, and
  // the script's writes and reads of it go through that copy; what stands
  // at every other argument's name is recorded (outputs::note_name), and a
  // later claim is held to it.
  void noteArguments(int argc, char** argv);
  // The copy noteArguments made of the descriptor argument `arg` names, or
  // -1.
  int stream(const std::string& arg) const;
  // The descriptor argument whose file descriptor `fd` has, or empty.
  std::string streamOf(int fd) const;
  // The arguments that name no descriptor, each recorded at load by the
  // folder entry its name reaches (set before the script runs).
  const std::vector<std::string>& arguments() const { return arguments_; }
  // The argument whose file, when the script was loaded, was the regular
  // file of device `dev` and inode `ino` (its name followed), or empty.
  std::string loadedAs(dev_t dev, ino_t ino) const;
  // True when any argument had a regular file when the script was loaded.
  bool loadedFiles() const { return !loaded_.empty(); }

  // Puts the hooks into the current (sub-)interpreter: open() (io.open,
  // _io.open), io.FileIO and os.open claim the arguments `argv` they write,
  // by any name of an argument's file; the calls of os that change, remove,
  // truncate or replace a file claim them too (a removal or rename by
  // another name of an argument's file, none), under their posix names as
  // well; making a link, folder, FIFO or node at an argument and every fork
  // (os.fork, pty.fork, os.spawn*, ...) are refused; os._exit,
  // posix._exit, os.abort and the exec family raise; os.system and
  // os.posix_spawn start their children with SIGPIPE and SIGXFSZ at their
  // defaults; every child started (subprocess, os.system,
  // os.posix_spawn) is one of the run's, and the wait calls of os drop
  // those they reap and, waiting for any child, see none but the script's
  // own (script_children.h); the file objects open() and io.FileIO hand out,
  // os.posix_fallocate, os.sendfile, fcntl.fcntl and shutil's copymode and
  // copystat keep to the stream arguments' rule (script_streams.h);
  // faulthandler's calls are the script's own and keep the run's ends
  // (script_faults.h); the threads its Python code starts run the crash
  // handler on an alternate stack of their own (script_threads.h). False
  // with a Python error set.
  bool install(int argc, char** argv);
  // The algorithm's name, for the refusals.
  const std::string& algoName() const;

  // Marks the script's segment ended while threads of the script still run
  // (the algorithm goes, this stays for their hooks): every hook refuses
  // them from now on. Called with the interpreter lock held.
  void end();
  bool ended() const { return ended_; }

  // The argument this script claimed as an output that is the file `path`
  // names, or empty.
  std::string ownName(const std::string& path) const;
  // Which argument stands at a folder entry (see ArgumentTable).
  ArgumentTable& table() const { return table_; }
  // Claims `path` as this script's output: the name it is claimed under
  // (its own earlier claim of the same file, if any). Empty with the reason
  // in *error: *err is the system's reason when the refusal comes down to it
  // (a missing folder: ENOENT, ...), which the script may catch and go on;
  // else *conflict is set: the run's own rule refused it (the file is
  // already one the run reads or writes, another user put something there,
  // a stream's rules, no room for the run's descriptors), which also fails
  // the run (another output is named with the algorithm that writes it, in
  // one line). Only these refusals of an argument fail the run: a call on
  // an argument's name that the hooks refuse raises to the script, which
  // may catch it and go on.
  std::string claim(const std::string& path, std::string* error, bool* conflict, int* err);

  // Records `text` as the run's failure unless one is recorded already;
  // `conflict`: a refused output (reported as set-up refuses it).
  void fail(const std::string& text, bool conflict);
  // The failure recorded, empty when none.
  std::string failure(bool* conflict = nullptr) const;

 private:
  Algo* algo_;
  // Set by end(), with the algorithm's name kept.
  std::atomic<bool> ended_{false};
  std::string endedName_;
  // Each descriptor argument and its copy (set before the script runs, read
  // only afterwards).
  std::vector<std::pair<std::string, int>> streams_;
  std::vector<std::string> arguments_;
  // Each argument's regular file by its identity at load (the first
  // argument given for a file two of them name); set before the script
  // runs.
  std::map<std::pair<dev_t, ino_t>, std::string> loaded_;
  // A cache of what the folders hold now, filled as calls ask.
  mutable ArgumentTable table_;
  mutable std::mutex lock_;  // guards the fields below: engines call in from several threads
  std::vector<std::string> claimed_;
  // The same claims by name (changed only under the claims' lock too).
  std::unordered_set<std::string> claimedNames_;
  // The run's files and outputs that are none of these claims, and how far
  // into DriverContext's lists they were taken (under the claims' lock).
  std::vector<std::string> otherFiles_, otherOutputs_;
  size_t seenFiles_ = 0, seenOutputs_ = 0;
  std::string failure_;
  bool conflict_ = false;
};

}  // namespace pyscript
