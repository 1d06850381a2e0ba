#include "algo/python/script_files.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <iterator>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/never_destroyed.h"
#include "algo/algo.h"
#include "algo/python/file_io_py.h"
#include "algo/python/script_children.h"
#include "algo/python/script_faults.h"
#include "algo/python/script_hook.h"
#include "algo/python/script_process.h"
#include "algo/python/script_streams.h"
#include "algo/python/script_threads.h"
#include "output/cleanup_registry.h"
#include "output/held_folders.h"
#include "output/index_names.h"
#include "output/kept_files.h"
#include "output/output_file.h"

namespace pyscript {
namespace {

// The run's files (DriverContext::files) grow at run time only by the
// scripts' claims; engines of several Python algorithms may claim at once.
// Taken inside the creation hold, with the interpreter lock (claimed).
std::mutex g_claims;

// A path as the script may spell it: "out/x.txt", "./out/x.txt",
// "out//x.txt" and pathlib's str() of any of them name one argument. ".."
// stays: through a link it is another folder; "x/" is no spelling of x.
std::string lexicalPath(const std::string& path) { return path.empty() ? path : outputs::plain_name(path); }

// The path an open() argument names, as a str; null (no error) for a
// descriptor or anything else that names no path.
PyObject* pathOf(PyObject* file) {
  if (!file || PyLong_Check(file)) return nullptr;
  PyObject* fs = PyOS_FSPath(file);  // str, bytes or an os.PathLike
  if (!fs) {
    PyErr_Clear();
    return nullptr;
  }
  if (PyBytes_Check(fs)) {
    PyObject* decoded = PyUnicode_DecodeFSDefault(PyBytes_AS_STRING(fs));
    Py_DECREF(fs);
    if (!decoded) PyErr_Clear();
    return decoded;
  }
  return fs;
}

// Calls `fn` with `call`, in which `temp` (the name handed on: the run's
// own, or the part of it relative to a dir_fd) stands for argument `arg`: an
// OSError about it names the argument, the only name the script knows.
PyObject* callAs(PyObject* fn, const CallArgs& call, const std::string& temp, const std::string& arg) {
  PyObject* out = call.call(fn);
  if (out || temp == arg || !PyErr_ExceptionMatches(PyExc_OSError)) return out;
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  for (const char* attr : {"filename", "filename2"}) {
    PyObject* given = value ? PyObject_GetAttrString(value, attr) : nullptr;
    PyObject* name = given && pathText(given) == temp ? PyUnicode_DecodeFSDefault(arg.c_str()) : nullptr;
    if (name) PyObject_SetAttrString(value, attr, name);
    Py_XDECREF(name);
    Py_XDECREF(given);
    PyErr_Clear();
  }
  PyErr_Restore(type, value, tb);
  return nullptr;
}

// A refusal's text for an OSError, without its last line end.
std::string oneMessage(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Claims argument `arg` as this script's output: the name it is claimed
// under, or empty with an OSError set. A file another algorithm reads or
// writes is refused, and the run fails even when the script catches this.
std::string claimed(ScriptFiles& files, const std::string& arg, bool removal = false) {
  std::string error;
  bool conflict = false;
  int err = 0;
  std::string name;
  {
    // The claim probes the argument's folder with a file of the run's.
    const CreationHold hold(files);
    if (!hold) return name;
    name = files.claim(arg, &error, &conflict, &err);
  }
  if (!name.empty()) return name;
  // A removal makes no file: that none could be made where a link
  // argument leads is no reason to refuse removing the link.
  if (removal && !conflict && err) return arg;
  if (conflict) files.fail(error, true);
  if (!conflict && err) {
    // The kernel's reason: what a plain open raises (FileNotFoundError,
    // IsADirectoryError, PermissionError, ...), which the script may catch.
    errno = err;
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, arg.c_str());
    return name;
  }
  PyErr_Format(PyExc_OSError, "%s", oneMessage(error).c_str());
  return name;
}

// The OSError of a call an argument's rules refuse: `arg` and why, after
// the algorithm's name, as the kernel's errno `err` and its class
// (FileExistsError, PermissionError), so a script's `except
// FileExistsError` or test of e.errno meets it as it would the kernel's
// answer; the sentence is its strerror. No filename: OSError would then
// print the name in place of the sentence.
PyObject* refuse(const ScriptFiles& files, const std::string& arg, const char* why, int err) {
  PyObject* text = PyUnicode_FromFormat("%s: %s is an argument of the script: %s", files.algoName().c_str(),
                                        arg.c_str(), why);
  // OSError(errno, strerror) is made as the class the errno maps to.
  PyObject* error = text ? PyObject_CallFunction(PyExc_OSError, "iO", err, text) : nullptr;
  if (error) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error)), error);
  Py_XDECREF(error);
  Py_XDECREF(text);
  return nullptr;
}

// The OSError of a call that would change descriptor argument `arg`: its
// file is the one the shell gave the run (a log appended to, a terminal, a
// pipe, /dev/stdout itself), which the script may write and nothing else.
PyObject* refuseStream(const ScriptFiles& files, const std::string& arg) {
  return PyErr_Format(PyExc_OSError,
                      "%s: %s is an argument of the script that names a stream: it can be written, not removed, "
                      "truncated, replaced or changed",
                      files.algoName().c_str(), arg.c_str());
}

// True when `arg`, an argument of the script, names a descriptor ("-",
// /dev/stdout, /dev/fd/N, ... in any spelling).
bool namesStream(const std::string& arg) { return outputs::descriptor_named(arg) >= 0; }

// True when `arg`, an argument of the script, is written as a stream: a
// descriptor name, or a name that leads to a FIFO, socket or device
// (/dev/null, a terminal): a file the run writes as it is, shared with
// every other user of the machine, which a script run as root could
// otherwise remove, narrow to itself or rename a file over. Once claimed it
// is what its claim found (outputs::is_direct asks the record, no look at
// the name).
bool writtenAsStream(const std::string& arg) { return namesStream(arg) || outputs::is_direct(arg); }

// True when the call the script made acts on the name itself, not on what a
// link there names: a removal, lstat, lchmod, lchown, or any call given
// follow_symlinks=False.
bool followsLink(const Hook& h, const CallArgs& call) {
  PyObject* given = call.get(-1, "follow_symlinks");
  if (given && given != Py_None && PyObject_Not(given) == 1) return false;
  PyErr_Clear();
  const char* name = PyUnicode_AsUTF8(h.call);
  if (!name) {
    PyErr_Clear();
    return true;
  }
  const std::string spelled = name;
  const size_t dot = spelled.rfind('.');
  const std::string fn = dot == std::string::npos ? spelled : spelled.substr(dot + 1);
  return fn != "lstat" && fn != "lchmod" && fn != "lchown" && fn != "remove" && fn != "unlink";
}

// True when the call's path at `pos` (keyword `key`), relative to the
// descriptor at keyword `fdKey` when given, names a symbolic link.
bool linkAt(const CallArgs& call, Py_ssize_t pos, const char* key, const char* fdKey) {
  const std::string name = pathText(call.get(pos, key));
  int at = AT_FDCWD;
  if (call.given(fdKey) && (at = descriptorOf(call.get(-1, fdKey))) < 0) return false;
  struct stat st;
  return !name.empty() && fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// The descriptor argument whose file the descriptor `fd` (a Python int)
// has, or empty.
std::string streamOfFd(const ScriptFiles& files, PyObject* fd) {
  const int n = descriptorOf(fd);
  return n < 0 ? std::string() : files.streamOf(n);
}

// The argument of the script that the descriptor `fd` (a Python int) has
// open when its file is a FIFO, socket or device, or empty.
std::string deviceOfFd(PyObject* names, PyObject* fd) {
  const int n = descriptorOf(fd);
  struct stat a;
  if (n < 0 || fstat(n, &a) != 0 || S_ISREG(a.st_mode) || S_ISDIR(a.st_mode)) return std::string();
  PyObject *key, *arg;
  Py_ssize_t at = 0;
  while (PyDict_Next(names, &at, &key, &arg)) {
    const char* text = PyUnicode_AsUTF8(arg);
    struct stat b;
    if (!text) {
      PyErr_Clear();
      continue;
    }
    if (stat(text, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino) return text;
  }
  return std::string();
}

// The stream argument (see streamArgumentOfFd) whose file the descriptor
// name `file` opens (/dev/stdout, /dev/stderr, /dev/fd/N, /proc/self/fd/N,
// /proc/<driver's pid>/fd/N, in any spelling), or empty. Opening such a
// name opens the file anew: its "w" would truncate the shell's `>> log`
// under another of its names, so the name is that argument, written through
// its copy and held to its rules. "-" is a file of that name to Python.
std::string streamByDescriptorName(const ScriptFiles& files, PyObject* names, PyObject* file) {
  const std::string spelled = pathText(file);
  const int fd = !spelled.empty() && spelled != "-" ? outputs::descriptor_named(spelled) : -1;
  PyObject* number = fd >= 0 ? PyLong_FromLong(fd) : nullptr;
  const std::string arg = number ? streamArgumentOfFd(files, names, number) : std::string();
  Py_XDECREF(number);
  PyErr_Clear();
  return arg;
}

// Opens output `name` as the run's writers open it, without the
// interpreter's lock (a FIFO's open waits for its reader): a descriptor
// name through a duplicate of `stream`, the descriptor it named when the
// script was loaded (see ScriptFiles::noteArguments), never reopened nor
// truncated, so a redirection keeps its file, offset and content; a FIFO or
// device as it is. -1 with errno set.
int openOutput(const std::string& name, int flags, int stream) {
  if (stream >= 0) return fcntl(stream, F_DUPFD_CLOEXEC, 0);
  int fd, err;
  Py_BEGIN_ALLOW_THREADS
  fd = outputs::Output(name).open(flags);
  err = errno;
  Py_END_ALLOW_THREADS
  errno = err;
  return fd;
}

// The opener open() and io.FileIO get for a direct argument (`self`: its
// output's name, as bytes, and its descriptor from set-up or -1): whatever
// path and flags the file object asks with, the output's own open, so the
// file keeps the name the script gave.
PyObject* directOpener(PyObject* self, PyObject* args) {
  PyObject* path;
  int flags;
  if (!PyArg_ParseTuple(args, "Oi", &path, &flags)) return nullptr;
  PyObject* given = PyTuple_GET_ITEM(self, 0);
  const std::string name(PyBytes_AS_STRING(given), size_t(PyBytes_GET_SIZE(given)));
  const int fd = openOutput(name, flags, int(PyLong_AsLong(PyTuple_GET_ITEM(self, 1))));
  if (fd < 0) return PyErr_SetFromErrnoWithFilename(PyExc_OSError, name.c_str());
  return PyLong_FromLong(fd);
}
PyMethodDef kDirectOpener = {"opener", directOpener, METH_VARARGS, nullptr};

// The name argument `path` is claimed under by this script (claimed now
// when it is not yet), or empty with an OSError set.
std::string claimedName(ScriptFiles& files, const std::string& path) {
  std::string own = files.ownName(path);
  return own.empty() ? claimed(files, path) : own;
}

// An argument that is a direct output (a descriptor name, "-" included, a
// FIFO, a device) opened to write: claimed like any other (a second writer
// of standard output is refused) and opened through its output, the opener
// at position `openerAt` (else keyword "opener") standing for any the script
// gave.
PyObject* openDirect(const Hook& h, PyObject* real, CallArgs& call, const std::string& path, Py_ssize_t openerAt) {
  const std::string name = claimedName(*h.files, path);
  if (name.empty()) return nullptr;
  PyObject* self = Py_BuildValue("(y#i)", name.data(), Py_ssize_t(name.size()), h.files->stream(path));
  PyObject* opener = self ? PyCFunction_New(&kDirectOpener, self) : nullptr;
  Py_XDECREF(self);
  return call.set(openerAt, "opener", opener) ? call.call(real) : nullptr;
}

// ---- The driver's standard output and error by a name of the script's own.
//
// Opening a descriptor name opens its file anew: a "w" or O_TRUNC of
// /dev/stderr under `>> log 2>&1` would empty the log the driver and every
// algorithm of the run write, and one of /dev/stdout the file a `>>` kept
// earlier runs in. So a name of standard error that is none of the script's
// arguments is written through a duplicate of descriptor 2, as sys.stderr
// writes it, and one of standard output through a duplicate of descriptor
// 1, as print() writes it: never reopened nor truncated, and no output of
// the script's (nothing staged, nothing committed).

// The driver's standard output or error (1 or 2) that `file`, a path the
// script opens, names in any spelling (/dev/stderr, /dev/fd/2,
// /proc/self/fd/2, /proc/<pid>/fd/2, ...), its spelling in *spelled; else
// -1. "-" is a file of that name to Python.
int standardNamed(PyObject* file, std::string* spelled) {
  *spelled = pathText(file);
  const int fd = spelled->empty() || *spelled == "-" ? -1 : outputs::descriptor_named(*spelled);
  return fd == STDOUT_FILENO || fd == STDERR_FILENO ? fd : -1;
}

// True when the script may write standard descriptor `fd` by its name
// `spelled`, else false with an OSError set. Standard output has one
// writer: while another algorithm of the run writes it, the name is refused
// as the script's claim of it is (naming that algorithm, and failing the
// run whatever the script catches). A descriptor that was not open when the
// run started is one of the driver's own files by now.
bool standardWritable(ScriptFiles& files, const std::string& spelled, int fd) {
  if (fd == STDOUT_FILENO && outputs::writes_stdout() && claimedName(files, spelled).empty()) return false;
  if (outputs::inherited_descriptor(fd)) return true;
  PyErr_Format(PyExc_OSError, "%s: %s: descriptor %d was not open when the run started", files.algoName().c_str(),
               spelled.c_str(), fd);
  return false;
}

// open() or io.FileIO of standard descriptor `fd` by the script's name
// `spelled` for it: through a duplicate of it, the opener at `openerAt`
// (else keyword "opener") standing for any the script gave, so the file
// keeps that name and closing it closes the duplicate alone. An exclusive
// creation is the real call's, which refuses the name that exists.
PyObject* openStandard(ScriptFiles& files, PyObject* real, CallArgs& call, const std::string& spelled, int fd,
                       bool exclusive, Py_ssize_t openerAt) {
  if (exclusive) return call.call(real);
  if (!standardWritable(files, spelled, fd)) return nullptr;
  PyObject* self = Py_BuildValue("(y#i)", spelled.data(), Py_ssize_t(spelled.size()), fd);
  PyObject* opener = self ? PyCFunction_New(&kDirectOpener, self) : nullptr;
  Py_XDECREF(self);
  return call.set(openerAt, "opener", opener) ? call.call(real) : nullptr;
}

// os.open of standard descriptor `fd` by the script's name `spelled` for
// it, as openStandard: a duplicate of it, whatever the flags ask beyond an
// exclusive creation.
PyObject* osOpenStandard(ScriptFiles& files, PyObject* real, const CallArgs& call, const std::string& spelled, int fd,
                         long flags) {
  if ((flags & O_CREAT) && (flags & O_EXCL)) return call.call(real);
  if (!standardWritable(files, spelled, fd)) return nullptr;
  const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return PyErr_SetFromErrnoWithFilename(PyExc_OSError, spelled.c_str());
  return PyLong_FromLong(copy);
}

// ---- The files Context.tempfile made for the scripts.

// Each by the absolute, lexical form of its name ("./x", "x" and the whole
// path are one file), for the name the run made it under. Scripts of
// several algorithms hand names out and open files at once.
std::mutex g_temps;
std::unordered_map<std::string, std::string>& handedTemps() {
  static NeverDestroyed<std::unordered_map<std::string, std::string>> temps;
  return *temps;
}

std::string absoluteLexical(const std::string& path) { return lexicalPath(outputs::anchored(path)); }

// The name Context.tempfile made the file `file` (an open()'s path) under,
// or empty.
std::string handedTemp(PyObject* file) {
  {
    std::lock_guard<std::mutex> lock(g_temps);
    if (handedTemps().empty()) return std::string();
  }
  const std::string key = absoluteLexical(pathText(file));
  std::lock_guard<std::mutex> lock(g_temps);
  const auto it = handedTemps().find(key);
  return it == handedTemps().end() ? std::string() : it->second;
}

// Opens a file Context.tempfile made, to write it, as the run reopens the
// files it made: under the creation hold, never through a link and never
// made anew, so a stop's or a failed run's removal of it is final (the open
// then fails). Without the interpreter's lock: the hold waits for a commit.
// -1 with errno set.
int reopenTemp(const std::string& name, int flags) {
  int fd = -1, err = 0;
  Py_BEGIN_ALLOW_THREADS
  try {
    fd = outputs::open_file(name, flags);
    err = errno;
  } catch (const std::exception&) {
    err = ENOMEM;
  }
  Py_END_ALLOW_THREADS
  errno = err;
  return fd;
}

// The opener open() and io.FileIO get for a Context.tempfile name (the
// name it was made under is `self`, as bytes).
PyObject* tempOpener(PyObject* self, PyObject* args) {
  PyObject* path;
  int flags;
  if (!PyArg_ParseTuple(args, "Oi", &path, &flags)) return nullptr;
  const std::string name(PyBytes_AS_STRING(self), size_t(PyBytes_GET_SIZE(self)));
  const int fd = reopenTemp(name, flags);
  if (fd < 0) return PyErr_SetFromErrnoWithFilename(PyExc_OSError, name.c_str());
  return PyLong_FromLong(fd);
}
PyMethodDef kTempOpener = {"opener", tempOpener, METH_VARARGS, nullptr};

// open() or io.FileIO of a name that is none of the script's arguments: a
// Context.tempfile name opened to write through reopenTemp, the opener at
// `openerAt` (else keyword "opener") standing for any the script gave;
// anything else the real call.
PyObject* openUnstaged(PyObject* real, CallArgs& call, bool writes, Py_ssize_t openerAt) {
  const std::string name = writes ? handedTemp(call.get(0, "file")) : std::string();
  if (name.empty()) return call.call(real);
  PyObject* bytes = PyBytes_FromStringAndSize(name.data(), Py_ssize_t(name.size()));
  PyObject* opener = bytes ? PyCFunction_New(&kTempOpener, bytes) : nullptr;
  Py_XDECREF(bytes);
  return call.set(openerAt, "opener", opener) ? call.call(real) : nullptr;
}

// The opener open() and io.FileIO get to read a file of the run's own (the
// name `self`, as bytes): opened as it is, relative to its held folder.
// Without the interpreter's lock: a descriptor argument may be a FIFO.
PyObject* heldOpener(PyObject* self, PyObject* args) {
  PyObject* path;
  int flags;
  if (!PyArg_ParseTuple(args, "Oi", &path, &flags)) return nullptr;
  const std::string name(PyBytes_AS_STRING(self), size_t(PyBytes_GET_SIZE(self)));
  int fd, err;
  Py_BEGIN_ALLOW_THREADS
  fd = outputs::held::open(name, flags | O_CLOEXEC);
  err = errno;
  Py_END_ALLOW_THREADS
  errno = err;
  if (fd < 0) return PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path);
  return PyLong_FromLong(fd);
}
PyMethodDef kHeldOpener = {"opener", heldOpener, METH_VARARGS, nullptr};

// open() or io.FileIO of the copy of descriptor argument `arg` (its name
// `name`) through the opener `def` at `openerAt` (else keyword "opener"),
// which stands for any the script gave; the file object is named `shown`,
// as the script named it. An OSError names the argument.
PyObject* openAs(PyObject* real, CallArgs& call, const std::string& name, const std::string& shown,
                 const std::string& arg, Py_ssize_t openerAt, PyMethodDef* def) {
  PyObject* bytes = PyBytes_FromStringAndSize(name.data(), Py_ssize_t(name.size()));
  PyObject* opener = bytes ? PyCFunction_New(def, bytes) : nullptr;
  Py_XDECREF(bytes);
  if (!call.setName(0, "file", shown) || !call.set(openerAt, "opener", opener)) return nullptr;
  return callAs(real, call, shown, arg);
}

// os.open of a name that is none of the script's arguments: a
// Context.tempfile name opened to write through reopenTemp, anything else
// the real call.
PyObject* osOpenUnstaged(PyObject* real, CallArgs& call, long flags, bool writes) {
  const std::string name = writes ? handedTemp(call.get(0, "path")) : std::string();
  if (name.empty()) return call.call(real);
  const int fd = reopenTemp(name, int(flags));
  if (fd < 0) return PyErr_SetFromErrnoWithFilename(PyExc_OSError, name.c_str());
  return PyLong_FromLong(fd);
}

// The name that reads descriptor argument `path` as it was when the script
// was loaded (a new open of its file, as /dev/fd/N opens one), or empty:
// "-" read is the file named "-", as Python has it.
std::string streamReading(const ScriptFiles& files, const std::string& path) {
  const int fd = path == "-" ? -1 : files.stream(path);
  return fd < 0 ? std::string() : outputs::held::name_of(fd);
}

// ---- Claims: the first change of each folder entry an argument reaches.

// The folder entry `name` reaches: its folder open (O_PATH) in *folder, for
// the caller to close, its last name in *base, and the name the user
// reaches it by in *shown. `follow`: a chain of links at its end is
// followed as the kernel follows it, to the entry where it ends (for a
// dangling link the entry it names, which a write makes). False with errno
// set: a folder on the way missing, or a name ending as a folder's.
bool entryOf(const std::string& name, bool follow, int* folder, std::string* base, std::string* shown) {
  std::string spelled = name;
  *shown = name;
  int at = AT_FDCWD;
  for (int links = 0; links <= 40; links++) {
    std::string dir, last;
    if (!splitName(spelled, &dir, &last)) {
      if (at != AT_FDCWD) ::close(at);
      errno = EISDIR;
      return false;
    }
    const int fd = openat(at, dir.empty() ? "." : dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (at != AT_FDCWD) ::close(at);
    if (fd < 0) return false;
    struct stat st;
    std::string to(PATH_MAX, '\0');
    ssize_t n = 0;
    if (!follow || fstatat(fd, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode) ||
        (n = readlinkat(fd, last.c_str(), to.data(), to.size())) <= 0) {
      *folder = fd;
      *base = last;
      return true;
    }
    to.resize(size_t(n));
    const size_t slash = shown->rfind('/');
    *shown = to[0] == '/' || slash == std::string::npos ? to : shown->substr(0, slash + 1) + to;
    spelled = to;
    if (to[0] == '/') {
      ::close(fd);
      at = AT_FDCWD;
    } else {
      at = fd;
    }
  }
  if (at != AT_FDCWD) ::close(at);
  errno = ELOOP;
  return false;
}

// The entry a hook's call changes, its folder held while the call runs.
struct Entry {
  Entry() = default;
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;
  ~Entry() {
    if (folder >= 0) ::close(folder);
  }
  // The call failed: the keeps made for it are undone (its indexes' too),
  // so the script that catches the error finds the entry as it was.
  void failed() {
    if (kept) keeps::undo(claim);
    kept = false;
  }
  int folder = -1;
  std::string base;
  bool kept = false;
  uint64_t claim = 0;
  // The keep left a new empty file at the name: a write that starts anew
  // opens it without truncating it again (on ext4 a truncation to nothing
  // makes the close wait for the whole file to reach the disk).
  bool fresh = false;
};

// The opener a write that starts anew gets on a file the keep has just
// made empty: the flags asked, less O_TRUNC. Without the interpreter's lock,
// as the real open is made.
PyObject* freshOpener(PyObject*, PyObject* args) {
  PyObject* path;
  int flags;
  if (!PyArg_ParseTuple(args, "Oi", &path, &flags)) return nullptr;
  const std::string name = pathText(path);
  int fd, err;
  Py_BEGIN_ALLOW_THREADS
  fd = ::open(name.c_str(), (flags & ~O_TRUNC) | O_CLOEXEC, 0666);
  err = errno;
  Py_END_ALLOW_THREADS
  errno = err;
  if (fd < 0) return PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path);
  return PyLong_FromLong(fd);
}
PyMethodDef kFreshOpener = {"opener", freshOpener, METH_VARARGS, nullptr};

// Keeps the earlier indexes a reader may take for those of `data`, each in
// its own folder, for claim `claim` of it (`how`: moved aside, or noted in
// place for an update).
void keepIndexes(const std::string& data, uint64_t claim, keeps::Change how) {
  for (const std::string& index : index_names::taken_for(data)) {
    Entry e;
    std::string shown;
    if (entryOf(index, false, &e.folder, &e.base, &shown)) keeps::keep_index(e.folder, e.base, shown, claim, how);
  }
}

// The OSError of a keep that failed: the kernel's errno `err`, as its class
// (PermissionError, ...), with `why` for its sentence where the errno alone
// would mislead (a file the keep cannot read, though the script's call
// needs no read), naming argument `arg`.
void keepFailed(int err, const std::string& why, const std::string& arg) {
  if (why.empty()) {
    errno = err;
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, arg.c_str());
    return;
  }
  PyObject* name = PyUnicode_DecodeFSDefault(arg.c_str());
  PyObject* error = name ? PyObject_CallFunction(PyExc_OSError, "isO", err, why.c_str(), name) : nullptr;
  if (error) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error)), error);
  Py_XDECREF(error);
  Py_XDECREF(name);
}

// Readies argument `arg` for a change `how` by the call about to be made
// (`follow`: a link at its end leads to what it names): the run's checks
// at the argument's first claim (see claimed()), then, at the first change
// of the folder entry its name reaches now that needs it, the keep of what
// stands there and of the earlier indexes beside the name and beside the
// entry. False with an OSError set; true with the entry in *e (its folder
// -1 when no folder holds it: the real call says so).
bool claimEntry(ScriptFiles& files, const std::string& arg, keeps::Change how, bool follow, Entry* e) {
  if (files.ownName(arg).empty() && claimed(files, arg, how == keeps::Change::kReplace).empty()) return false;
  const CreationHold hold(files);
  if (!hold) return false;
  std::string shown;
  if (!entryOf(arg, follow, &e->folder, &e->base, &shown)) return true;
  if (keeps::covered(e->folder, e->base, how)) return true;
  // The keep holds its folder (and its index names' folders) open to the
  // end of the run, and a file it writes back into, and one for each side
  // file a library keeps beside it (three): room for them is made now, or
  // the claim is refused as one of the run's outputs would be.
  try {
    outputs::room_for(arg, 7, keeps::descriptors_held());
  } catch (const std::exception& x) {
    files.fail(files.algoName() + ": " + x.what(), true);
    PyErr_Format(PyExc_OSError, "%s", oneMessage(x.what()).c_str());
    return false;
  }
  e->claim = keeps::new_claim();
  int err;
  bool indexes = false;
  std::string why;
  // A copy of a large file takes a while: the script's other threads go on.
  Py_BEGIN_ALLOW_THREADS
  err = keeps::keep(e->folder, e->base, how, shown, e->claim, &e->fresh, &indexes, &why);
  if (err == 0 && indexes) {
    keepIndexes(arg, e->claim, how);
    if (shown != arg) keepIndexes(shown, e->claim, how);
  }
  Py_END_ALLOW_THREADS
  if (err == keeps::kFull) {
    // The records of the kept files are full: a run's own limit, said with
    // what the run keeps already (the arguments a script only reads spend
    // none of it).
    const std::string text = files.algoName() + ": " + arg + ": the run keeps the earlier files of at most " +
                             std::to_string(keeps::kMaxRecords) + " names, and keeps those of " +
                             std::to_string(keeps::kept_names()) + " already";
    files.fail(text, true);
    PyErr_Format(PyExc_OSError, "%s", text.c_str());
    return false;
  }
  if (err != 0) {
    keepFailed(err, why, arg);
    return false;
  }
  e->kept = true;
  return true;
}

// `call` of `fn` on argument `arg` once it is claimed for change `how`
// (`follow` as for claimEntry): on the file the claim kept, so a failed
// run gives the earlier file its bytes or metadata back; a call that fails
// undoes the keeps made for it. `times`: the call sets the file's times.
PyObject* claimedCall(ScriptFiles& files, PyObject* fn, const CallArgs& call, const std::string& arg,
                      keeps::Change how, bool follow, bool times) {
  Entry e;
  if (!claimEntry(files, arg, how, follow, &e)) return nullptr;
  PyObject* out = call.call(fn);
  if (!out) e.failed();
  // Times the script sets itself are no sign its data changed.
  else if (times && e.folder >= 0) keeps::note_times(e.folder, e.base);
  return out;
}

// The argument whose file `file` (an open() or os call's path, relative to
// the folder open as `at`, AT_FDCWD for none) reaches by a name that is not
// the argument's own: a hard link, in any folder, made before the run or
// since, of the regular file that stood at the argument's entry when the
// script was loaded and stands there still (as a descriptor of it is that
// argument's: argumentOfFd). A write, truncation or change of metadata
// through it changes the argument in place, so it claims the argument as
// its own name would; a removal or rename of the other name changes nothing
// of the argument, and claims nothing. Empty for any other file: one stat
// (of a link at the end itself, unless `follow`) of a name that is no
// argument's, none where no argument had a file at load, nor where the
// look-up of the name as an argument's (`seen`, relative to the working
// folder) saw its entry already: no file there, or one that is no link.
std::string argumentByFile(const ScriptFiles& files, PyObject* file, int at, bool follow,
                           const NameSeen* seen = nullptr) {
  if (!files.loadedFiles()) return std::string();
  const std::string name = pathText(file);
  if (name.empty()) return std::string();
  struct stat st, now;
  if (seen && seen->looked && (seen->err != 0 || !follow || !S_ISLNK(seen->st.st_mode))) {
    if (seen->err != 0) return std::string();
    st = seen->st;
  } else if (fstatat(at, name.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
    return std::string();
  }
  // A file of one link has no other name. One of more is kept by a copy,
  // written back into the same inode, which every name of it shares: a
  // keep by a new file at the argument's name would leave the other name
  // on the earlier file.
  if (!S_ISREG(st.st_mode) || st.st_nlink < 2) return std::string();
  const std::string arg = files.loadedAs(st.st_dev, st.st_ino);
  // Not a file the argument's name has lost since (removed or replaced,
  // kept aside by that claim): the claim of its entry keeps another file.
  if (arg.empty() || ::stat(arg.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino)
    return std::string();
  return arg;
}

// What open() in mode `m` (one that writes) does to an existing file: an
// append keeps the earlier bytes; an update ("r+") may change them
// anywhere, though it is no reason to think the indexes stale; anything
// else starts the file anew.
keeps::Change changeOfMode(const char* m) {
  return std::strchr(m, 'a')   ? keeps::Change::kInPlace
         : std::strchr(m, 'r') ? keeps::Change::kUpdate
                               : keeps::Change::kAnew;
}

// The script's own open() (builtins.open, io.open and _io.open, so pathlib
// too) and io.FileIO: a path that is one of the script's arguments opened
// to write, append or update is claimed then (see claimEntry) and opened
// where it is; every other open is the real one. A direct argument is
// written as the run writes it (see openDirect), and so is a name of
// standard output or error that is none of the arguments (see
// openStandard); "-" read is the file named "-", as Python has it. `real`
// takes the file and mode first, and an opener at `openerAt`.
PyObject* openArgument(const Hook& h, PyObject* real, CallArgs& call, Py_ssize_t openerAt) {
  PyObject* mode = call.get(1, "mode");
  const char* m = mode && PyUnicode_Check(mode) ? PyUnicode_AsUTF8(mode) : "r";
  if (!m) return nullptr;
  NameSeen seen;
  const std::string path = h.argument(call.get(0, "file"), true, &seen);
  const bool writes = std::strpbrk(m, "wxa+") != nullptr;
  if (path.empty() && writes)
    if (const std::string stream = streamByDescriptorName(*h.files, h.names, call.get(0, "file")); !stream.empty())
      return openDirect(h, real, call, stream, openerAt);
  std::string spelled;
  if (const int fd = path.empty() && writes ? standardNamed(call.get(0, "file"), &spelled) : -1; fd >= 0)
    return openStandard(*h.files, real, call, spelled, fd, std::strchr(m, 'x') != nullptr, openerAt);
  // Another name of an argument's file (an exclusive creation of it fails).
  if (path.empty() && writes && !std::strchr(m, 'x'))
    if (const std::string arg = argumentByFile(*h.files, call.get(0, "file"), AT_FDCWD, true, &seen); !arg.empty())
      return claimedCall(*h.files, real, call, arg, changeOfMode(m), true, false);
  if (path.empty()) return openUnstaged(real, call, writes, openerAt);
  if (writes && outputs::is_direct(path)) return openDirect(h, real, call, path, openerAt);
  if (const std::string fd = streamReading(*h.files, path); !fd.empty()) {
    // Read through the copy, the file object named as the script named it.
    const std::string spelled = pathText(call.get(0, "file"));
    return openAs(real, call, fd, spelled.empty() ? path : spelled, path, openerAt, &kHeldOpener);
  }
  if (!writes) return call.call(real);
  struct stat st;
  const bool exists = stat(path.c_str(), &st) == 0;
  // What the real open refuses is refused as it would be, claiming
  // nothing: an update of a missing file, an exclusive creation where
  // anything stands (a dangling link too).
  if ((std::strchr(m, 'r') && !exists) || (std::strchr(m, 'x') && (exists || lstat(path.c_str(), &st) == 0)))
    return call.call(real);
  Entry e;
  if (!claimEntry(*h.files, path, changeOfMode(m), true, &e)) return nullptr;
  PyObject* opener = call.get(openerAt, "opener");
  if (e.fresh && (!opener || opener == Py_None) &&
      !call.set(openerAt, "opener", PyCFunction_New(&kFreshOpener, nullptr))) {
    e.failed();
    return nullptr;
  }
  PyObject* out = call.call(real);
  if (!out) e.failed();
  return out;
}

PyObject* argumentOpen(PyObject* self, PyObject* args, PyObject* kwargs) {
  CallArgs call(args, kwargs);
  const Hook h(self);
  return guardStreamFile(*h.files, h.names, openArgument(h, PyTuple_GET_ITEM(self, 0), call, 7));
}

// io.FileIO and _io.FileIO (the stand-in of kFileIO): called with the real
// __init__ bound to a new file of the real class first, then what the
// script passed (file, mode, closefd, opener).
PyObject* argumentFileIO(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (PyTuple_GET_SIZE(args) < 1) {
    PyErr_SetString(PyExc_TypeError, "FileIO: no file to initialise");
    return nullptr;
  }
  PyObject* rest = PyTuple_GetSlice(args, 1, PyTuple_GET_SIZE(args));
  if (!rest) return nullptr;
  PyObject* out;
  const Hook h(self);
  {
    CallArgs call(rest, kwargs);
    out = openArgument(h, PyTuple_GET_ITEM(args, 0), call, 3);
  }
  Py_DECREF(rest);
  // The file is the real __init__'s own (its __self__).
  PyObject* file = out ? PyObject_GetAttrString(PyTuple_GET_ITEM(args, 0), "__self__") : nullptr;
  file = out ? guardStreamFile(*h.files, h.names, file) : nullptr;
  if (!file) Py_CLEAR(out);
  Py_XDECREF(file);
  return out;
}

// The argument whose file os.open with `flags` of `call`'s path, relative
// to the folder open as `at` (AT_FDCWD: none), changes by another name of
// it (argumentByFile), with the change in *how; empty when it is no such
// name, or the open changes nothing of an existing file (read alone, or an
// exclusive creation, which fails).
std::string osOpenByFile(const Hook& h, const CallArgs& call, long flags, int at, keeps::Change* how,
                         const NameSeen* seen = nullptr) {
  const bool changes =
      ((flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC)) && !((flags & O_CREAT) && (flags & O_EXCL));
  if (!changes || at == -1) return std::string();
  *how = (flags & O_TRUNC)    ? keeps::Change::kAnew
         : (flags & O_APPEND) ? keeps::Change::kInPlace
                              : keeps::Change::kUpdate;
  return argumentByFile(*h.files, call.get(0, "path"), at, !(flags & O_NOFOLLOW), seen);
}

// os.open (posix.open, and _pyio's files), as open(): on an argument, a
// write (O_WRONLY, O_RDWR, O_TRUNC, O_APPEND, O_CREAT of a missing file)
// claims it first, or opens a direct output as the run does; so does one
// that reaches an argument's file by another name of it (argumentByFile).
// A name of standard output or error that is none of the arguments opened
// to write is a duplicate of its descriptor (see osOpenStandard).
PyObject* argumentOsOpen(PyObject* self, PyObject* args, PyObject* kwargs) {
  const Hook h(self);
  CallArgs call(args, kwargs);
  PyObject* given = call.get(1, "flags");
  const long flags = given && PyLong_Check(given) ? PyLong_AsLong(given) : 0;
  if (PyErr_Occurred()) return nullptr;
  const bool writes = (flags & O_ACCMODE) != O_RDONLY || (flags & (O_TRUNC | O_APPEND | O_CREAT));
  // A name relative to a folder descriptor is the argument it reaches there,
  // by all of the argument's rules; any other such name is none of the
  // run's, but for another name of an argument's file.
  keeps::Change how = keeps::Change::kUpdate;
  if (!byArgumentName(*h.files, h.names, call, 0, "path", "dir_fd", true) && call.given("dir_fd")) {
    const std::string arg = osOpenByFile(h, call, flags, descriptorOf(call.get(-1, "dir_fd")), &how);
    return arg.empty() ? call.call(h.real) : claimedCall(*h.files, h.real, call, arg, how, true, false);
  }
  bool follow = !(flags & O_NOFOLLOW);
  NameSeen seen;
  std::string path = h.argument(call.get(0, "path"), &follow, &seen);
  if (path.empty() && writes) path = streamByDescriptorName(*h.files, h.names, call.get(0, "path"));
  std::string spelled;
  if (const int fd = path.empty() && writes ? standardNamed(call.get(0, "path"), &spelled) : -1; fd >= 0)
    return osOpenStandard(*h.files, h.real, call, spelled, fd, flags);
  if (path.empty()) {
    const std::string arg = writes ? osOpenByFile(h, call, flags, AT_FDCWD, &how, &seen) : std::string();
    return arg.empty() ? osOpenUnstaged(h.real, call, flags, writes)
                       : claimedCall(*h.files, h.real, call, arg, how, true, false);
  }
  if (writes && outputs::is_direct(path)) {
    const std::string name = claimedName(*h.files, path);
    const int fd = name.empty() ? -1 : openOutput(name, int(flags), h.files->stream(path));
    if (fd < 0) return name.empty() ? nullptr : PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
    return PyLong_FromLong(fd);
  }
  if (const std::string fd = streamReading(*h.files, path); !fd.empty())
    return call.setName(0, "path", fd) ? callAs(h.real, call, fd, path) : nullptr;
  if (!writes) return call.call(h.real);
  struct stat st;
  const bool exists = (follow ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) == 0;
  const bool changes = (flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC) || !exists;
  if ((!(flags & O_CREAT) && !exists) || ((flags & O_CREAT) && (flags & O_EXCL) && (exists || lstat(path.c_str(), &st) == 0)) ||
      !changes)
    return call.call(h.real);
  how = (flags & O_TRUNC) || !exists ? keeps::Change::kAnew
        : (flags & O_APPEND)          ? keeps::Change::kInPlace
                                      : keeps::Change::kUpdate;
  Entry e;
  if (!claimEntry(*h.files, path, how, follow, &e)) return nullptr;
  if (e.fresh && !call.set(1, "flags", PyLong_FromLong(flags & ~long(O_TRUNC)))) {
    e.failed();
    return nullptr;
  }
  PyObject* out = call.call(h.real);
  if (!out) e.failed();
  return out;
}

// The first steps of a call that changes the file its path names: a name
// relative to a dir_fd that reaches an argument becomes the argument's
// name; any change of a descriptor-name argument or of one leading to a
// FIFO, socket or device (by its name, a descriptor of its file or a
// descriptor name whose file it is) is refused. True when that settles the
// call, with its result in *out; else false, with the argument the call
// names in *path (empty: none, for the real call) and in *follow whether
// its name is followed to the entry the call changes (see Hook::argument).
bool settled(const Hook& h, CallArgs& call, std::string* path, bool* follow, PyObject** out,
             NameSeen* seen = nullptr) {
  *follow = followsLink(h, call);
  if (!byArgumentName(*h.files, h.names, call, 0, "path", "dir_fd", *follow) && call.given("dir_fd")) {
    *out = call.call(h.real);
    return true;
  }
  // A descriptor-name argument, by name or through a descriptor of its
  // file, and one that leads to a FIFO, socket or device.
  std::string stream = streamOfFd(*h.files, call.get(0, "path"));
  if (stream.empty()) stream = deviceOfFd(h.names, call.get(0, "path"));
  *path = h.argument(call.get(0, "path"), follow, seen);
  if (stream.empty() && !path->empty() && writtenAsStream(*path)) stream = *path;
  if (stream.empty() && path->empty()) stream = streamByDescriptorName(*h.files, h.names, call.get(0, "path"));
  if (!stream.empty()) {
    *out = refuseStream(*h.files, stream);
    return true;
  }
  return false;
}

// The argument whose file descriptor `fd` has open: the file at an
// argument's entry now (found by the descriptor's own name of it, as the
// kernel gives it), else the file that was an argument's when the script
// was loaded (under another name of it, a hard link, or moved since);
// empty for any other file.
std::string argumentOfFd(const Hook& h, int fd) {
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::string();
  char text[PATH_MAX];
  const ssize_t n = readlink(outputs::held::name_of(fd).c_str(), text, sizeof text);
  if (n > 0 && size_t(n) < sizeof text && text[0] == '/') {
    PyObject* name = PyUnicode_DecodeFSDefaultAndSize(text, n);
    const std::string arg = name ? h.argument(name, false) : std::string();
    Py_XDECREF(name);
    PyErr_Clear();
    struct stat now;
    if (!arg.empty() && ::stat(arg.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino)
      return arg;
  }
  return h.files->loadedAs(st.st_dev, st.st_ino);
}

// A change `how` through descriptor `fd` (os.fchmod, os.chmod(fd), ...):
// on a descriptor of an argument's file (see argumentOfFd) the real call,
// on the file the claim of that argument kept, as by the argument's name;
// `times`: the call sets the file's times. Any other descriptor: the real
// call.
PyObject* changeThroughFd(const Hook& h, const CallArgs& call, int fd, keeps::Change how, bool times) {
  const std::string arg = argumentOfFd(h, fd);
  if (arg.empty()) return call.call(h.real);
  return claimedCall(*h.files, h.real, call, arg, how, true, times);
}

// A change `how` by the name `call` gives, relative to the folder open as
// `at` (AT_FDCWD: none), that is no argument's: through another name of an
// argument's file (argumentByFile), that argument's change, as by its own
// name; else the real call. `follow`, `times` as for the argument's own.
PyObject* changeByFile(const Hook& h, const CallArgs& call, int at, bool follow, keeps::Change how, bool times,
                       const NameSeen* seen = nullptr) {
  const std::string arg = at == -1 ? std::string() : argumentByFile(*h.files, call.get(0, "path"), at, follow, seen);
  if (arg.empty()) return call.call(h.real);
  return claimedCall(*h.files, h.real, call, arg, how, true, times);
}

// os.chmod, os.utime, os.chown, os.setxattr, os.removexattr and
// os.truncate: on an argument they are the real call, on the file the
// claim kept (see claimEntry), so a failed run gives the earlier file its
// bytes and metadata back: a truncation keeps the bytes, the rest the
// metadata alone. An argument named relative to a dir_fd is its name's
// call, a descriptor of an argument's file is that argument's (see
// changeThroughFd), and so is another name of it (see changeByFile); any
// change of a descriptor-name argument or of a FIFO, socket or device is
// refused; any other name or descriptor goes to the real call.
PyObject* changeMetadata(PyObject* self, PyObject* args, PyObject* kwargs) {
  const Hook h(self);
  CallArgs call(args, kwargs);
  const char* name = PyUnicode_AsUTF8(h.call);
  if (!name) PyErr_Clear();
  const std::string spelled = name ? name : "";
  const keeps::Change how = spelled == "os.truncate" ? keeps::Change::kInPlace : keeps::Change::kMetadata;
  const bool times = spelled == "os.utime";
  // A name relative to a folder descriptor that reaches no argument there
  // may still be another name of an argument's file.
  if (const bool follows = followsLink(h, call);
      !byArgumentName(*h.files, h.names, call, 0, "path", "dir_fd", follows) && call.given("dir_fd"))
    return changeByFile(h, call, descriptorOf(call.get(-1, "dir_fd")), follows, how, times);
  std::string path;
  bool follow;
  NameSeen seen;
  if (PyObject* out = nullptr; settled(h, call, &path, &follow, &out, &seen)) return out;
  if (PyObject* given = call.get(0, "path"); given && PyLong_Check(given))
    return changeThroughFd(h, call, descriptorOf(given), how, times);
  if (path.empty()) return changeByFile(h, call, AT_FDCWD, follow, how, times, &seen);
  struct stat st;
  if ((follow ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) != 0) return call.call(h.real);
  return claimedCall(*h.files, h.real, call, path, how, follow, times);
}

// os.fchmod and os.fchown: refused on a descriptor of a descriptor-name
// argument's file or of an argument's FIFO, socket or device; on one of an
// argument's file, that argument's change of metadata (see
// changeThroughFd); else the real call.
PyObject* changeFdMetadata(PyObject* self, PyObject* args, PyObject* kwargs) {
  const Hook h(self);
  const CallArgs call(args, kwargs);
  std::string stream = streamOfFd(*h.files, call.get(0, "fd"));
  if (stream.empty()) stream = deviceOfFd(h.names, call.get(0, "fd"));
  if (!stream.empty()) return refuseStream(*h.files, stream);
  return changeThroughFd(h, call, descriptorOf(call.get(0, "fd")), keeps::Change::kMetadata, false);
}

// os.ftruncate and os.posix_fallocate: refused on a descriptor of a
// descriptor-name argument's file or of an argument's FIFO, socket or
// device, else the real call.
PyObject* guardedFd(PyObject* self, PyObject* args, PyObject* kwargs) {
  const Hook h(self);
  const CallArgs call(args, kwargs);
  std::string stream = streamOfFd(*h.files, call.get(0, "fd"));
  if (stream.empty()) stream = deviceOfFd(h.names, call.get(0, "fd"));
  return stream.empty() ? call.call(h.real) : refuseStream(*h.files, stream);
}

// The run's own descriptors: the folders the output layer holds (the start
// folder's among them) and what the keeps hold (the kept files' folders,
// the files they write back into, their spares), in order.
std::vector<int> runDescriptors() {
  std::vector<int> run = outputs::held::descriptors();
  const std::vector<int> kept = keeps::descriptors();
  run.insert(run.end(), kept.begin(), kept.end());
  std::sort(run.begin(), run.end());
  return run;
}

// True when open descriptor `fd` is one of the run's own. A held folder's
// number that another file has taken since a C library closed it is that
// file's, the script's to close.
bool runDescriptor(int fd) {
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return false;
  if (outputs::held::is_descriptor(fd)) return outputs::held::is_folder(fd, st.st_dev, st.st_ino);
  const std::vector<int> kept = keeps::descriptors();
  return std::find(kept.begin(), kept.end(), fd) != kept.end();
}

// os.close, and os.dup2 onto a descriptor: the run's own descriptors (see
// runDescriptors) answer EBADF, as the kernel answers for a number that is
// none of the script's, so a script that closes every number it may have
// leaked (for fd in range(3, 4096): os.close(fd), a daemonising helper's
// loop) leaves the run able to check and put back what it writes. The
// claims' descriptors are opened under the creation hold, taken here while
// the number `given` names is looked at and closed.
PyObject* sparingDescriptor(const Hook& h, const CallArgs& call, PyObject* given) {
  const int fd = descriptorOf(given);
  if (fd < 0) return call.call(h.real);
  const CreationHold hold(*h.files);
  if (!hold) PyErr_Clear();  // the segment is over: no claim starts
  if (runDescriptor(fd)) {
    errno = EBADF;
    return PyErr_SetFromErrno(PyExc_OSError);
  }
  return call.call(h.real);
}

PyObject* sparingClose(PyObject* self, PyObject* args, PyObject* kwargs) {
  const Hook h(self);
  const CallArgs call(args, kwargs);
  return sparingDescriptor(h, call, call.get(0, "fd"));
}

PyObject* sparingDup2(PyObject* self, PyObject* args, PyObject* kwargs) {
  const Hook h(self);
  const CallArgs call(args, kwargs);
  return sparingDescriptor(h, call, call.get(1, "fd2"));
}

// os.closerange: the script's descriptors in the range close, the run's
// own (the folders it writes in, the files it keeps to put back) stay, so
// a script that closes every descriptor it may have leaked, as a daemon
// does, leaves the run able to check and put back what it writes.
PyObject* sparingCloserange(PyObject* self, PyObject* args, PyObject* kwargs) {
  const Hook h(self);
  const CallArgs call(args, kwargs);
  const int low = descriptorOf(call.get(0, "fd_low")), high = descriptorOf(call.get(1, "fd_high"));
  if (low < 0 || high < 0) return call.call(h.real);
  // Held while the numbers are read and closed: a claim under way in
  // another thread opens descriptors of its own (a claim takes this hold).
  const CreationHold hold(*h.files);
  if (!hold) PyErr_Clear();  // the segment is over: no claim starts
  const std::vector<int> run = runDescriptors();
  int from = low;
  for (const int fd : run) {
    if (fd < from || fd >= high) continue;
    if (fd > from) {
      PyObject* out = PyObject_CallFunction(h.real, "ii", from, fd);
      if (!out) return nullptr;
      Py_DECREF(out);
    }
    from = fd + 1;
  }
  return from < high ? PyObject_CallFunction(h.real, "ii", from, high) : Py_NewRef(Py_None);
}

// os.remove and os.unlink (pathlib's unlink too) of an argument: the
// entry (for a link, the link itself; for the file a link argument leads
// to, by a name of its own, that file) is kept by another link first, then
// removed as in Python.
PyObject* argumentRemove(PyObject* self, PyObject* args, PyObject* kwargs) {
  const Hook h(self);
  CallArgs call(args, kwargs);
  // A link removed may be one a name passes through on its way.
  std::optional<ChangeAt> changing;
  if (linkAt(call, 0, "path", "dir_fd")) changing.emplace(call, 0, "path", "dir_fd");
  std::string path;
  bool follow;
  if (PyObject* out = nullptr; settled(h, call, &path, &follow, &out)) return out;
  struct stat st;
  if (path.empty() || (follow ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) != 0 || S_ISDIR(st.st_mode))
    return call.call(h.real);
  Entry e;
  if (!claimEntry(*h.files, path, keeps::Change::kReplace, follow, &e)) return nullptr;
  PyObject* out = call.call(h.real);
  if (!out) e.failed();
  return out;
}

// os.rename and os.replace (shutil.move and pathlib's rename and replace
// too): onto an argument, what stands there is kept by another link first
// and then replaced as in Python; an argument whose name still holds its
// earlier file is never moved away (a failed run could not put it back),
// while a file the run wrote there moves as in Python.
PyObject* argumentRename(PyObject* self, PyObject* args, PyObject* kwargs) {
  const Hook h(self);
  CallArgs call(args, kwargs);
  // A name relative to a folder descriptor that reaches an argument is that
  // argument's name; any other such name is none of the run's.
  byArgumentName(*h.files, h.names, call, 0, "src", "src_dir_fd", false);
  byArgumentName(*h.files, h.names, call, 1, "dst", "dst_dir_fd", false);
  if (PyErr_Occurred()) return nullptr;
  const ChangeAt changingSrc(call, 0, "src", "src_dir_fd"), changingDst(call, 1, "dst", "dst_dir_fd");
  const bool srcAt = call.given("src_dir_fd"), dstAt = call.given("dst_dir_fd");
  // A rename acts on the names themselves: a link there is moved or
  // replaced, never what it names; a name of the file a link argument leads
  // to moves or replaces that file.
  bool fromFollow = false, toFollow = false;
  const std::string from = srcAt ? std::string() : h.argument(call.get(0, "src"), &fromFollow);
  const std::string to = dstAt ? std::string() : h.argument(call.get(1, "dst"), &toFollow);
  const bool onItself = from == to && fromFollow == toFollow;
  const auto look = [](const std::string& name, bool follow, struct stat* st) {
    return (follow ? stat(name.c_str(), st) : lstat(name.c_str(), st)) == 0;
  };
  // A descriptor name, FIFO, socket or device is never renamed over nor
  // moved away, onto itself included.
  for (const std::string& arg : {to, from})
    if (!arg.empty() && writtenAsStream(arg)) return refuseStream(*h.files, arg);
  // Nor is one by another descriptor name of its file.
  for (const auto& [arg, at, pos, key] : {std::tuple{&to, dstAt, 1, "dst"}, {&from, srcAt, 0, "src"}}) {
    const std::string stream =
        arg->empty() && !at ? streamByDescriptorName(*h.files, h.names, call.get(pos, key)) : std::string();
    if (!stream.empty()) return refuseStream(*h.files, stream);
  }
  struct stat st;
  Entry source;
  if (!from.empty() && !onItself && look(from, fromFollow, &st)) {
    int folder = -1;
    std::string base, shown;
    const bool earlier = !entryOf(from, fromFollow, &folder, &base, &shown) || keeps::holds_earlier(folder, base);
    if (folder >= 0) ::close(folder);
    // EBUSY: shutil.move, which copies and removes for any OSError of the
    // rename, does so then.
    if (earlier)
      return refuse(*h.files, from, "it may be written, replaced or removed, not moved away: copy it, then remove it",
                    EBUSY);
    // A file written in place leaves its name: its inode is linked aside.
    if (!claimEntry(*h.files, from, keeps::Change::kReplace, fromFollow, &source)) return nullptr;
  }
  if (to.empty() || onItself || (look(to, toFollow, &st) && S_ISDIR(st.st_mode))) {
    PyObject* out = call.call(h.real);
    if (!out) source.failed();
    return out;
  }
  Entry e;
  if (!claimEntry(*h.files, to, keeps::Change::kReplace, toFollow, &e)) {
    source.failed();
    return nullptr;
  }
  PyObject* out = call.call(h.real);
  if (!out) {
    e.failed();
    source.failed();
  }
  return out;
}

// An argument is a file the script writes: a link, folder, FIFO or device
// node made at its name would stand there whether the run then fails or
// not, and no put-back could tell it from the script's file. A folder
// already there is no file the script writes and nothing is made over it:
// the real call says EEXIST, and os.makedirs(arg, exist_ok=True) of an
// output folder goes on. The refusal's errno is the kernel's where a file
// stands at the name (EEXIST, so `except FileExistsError` holds as in
// plain Python), EPERM where none does.
PyObject* refusedAt(const Hook& h, const CallArgs& call, Py_ssize_t pos, const char* key, const char* dirFdKey) {
  const std::string arg = call.given(dirFdKey)
                              ? argumentAtDirFd(*h.files, h.names, call.get(pos, key), call.get(-1, dirFdKey), false)
                              : h.argument(call.get(pos, key), false);
  struct stat st;
  // What it makes may be a folder or link on the way to an argument.
  const ChangeAt changing(call, pos, key, dirFdKey);
  if (arg.empty() || (stat(arg.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) return call.call(h.real);
  return refuse(*h.files, arg, "a file this run writes, never a link, folder, FIFO or device node",
                lstat(arg.c_str(), &st) == 0 ? EEXIST : EPERM);
}

// os.mkdir, os.mkfifo, os.mknod (os.makedirs, pathlib's mkdir): refused at an
// argument, even one that exists (the reason is not that it exists, though
// the errno is then the kernel's).
PyObject* refusedMake(PyObject* self, PyObject* args, PyObject* kwargs) {
  const CallArgs call(args, kwargs);
  return refusedAt(Hook(self), call, 0, "path", "dir_fd");
}

// os.link and os.symlink (pathlib's hardlink_to and symlink_to): refused
// with an argument as the new name; os.link from an argument links the
// file at its name, as in Python.
PyObject* refusedLink(PyObject* self, PyObject* args, PyObject* kwargs) {
  const Hook h(self);
  const CallArgs call(args, kwargs);
  const char* dstFd = call.given("dst_dir_fd") ? "dst_dir_fd" : "dir_fd";
  return refusedAt(h, call, 1, "dst", dstFd);
}

PyMethodDef kArgumentOpen = QV_HOOK("open", argumentOpen);

HookSpot kHooks[] = {
    {"os", "open", QV_HOOK("open", argumentOsOpen), "os.open"},
    {"os", "chmod", QV_HOOK("chmod", changeMetadata), "os.chmod"},
    {"os", "lchmod", QV_HOOK("lchmod", changeMetadata), "os.lchmod"},
    {"os", "utime", QV_HOOK("utime", changeMetadata), "os.utime"},
    {"os", "chown", QV_HOOK("chown", changeMetadata), "os.chown"},
    {"os", "lchown", QV_HOOK("lchown", changeMetadata), "os.lchown"},
    {"os", "fchmod", QV_HOOK("fchmod", changeFdMetadata), "os.fchmod"},
    {"os", "fchown", QV_HOOK("fchown", changeFdMetadata), "os.fchown"},
    {"os", "ftruncate", QV_HOOK("ftruncate", guardedFd), "os.ftruncate"},
    {"os", "posix_fallocate", QV_HOOK("posix_fallocate", guardedFd), "os.posix_fallocate"},
    {"os", "sendfile", QV_HOOK("sendfile", appendingSendfile), "os.sendfile"},
    {"os", "setxattr", QV_HOOK("setxattr", changeMetadata), "os.setxattr"},
    {"os", "removexattr", QV_HOOK("removexattr", changeMetadata), "os.removexattr"},
    {"os", "truncate", QV_HOOK("truncate", changeMetadata), "os.truncate"},
    {"os", "closerange", QV_HOOK("closerange", sparingCloserange), "os.closerange"},
    {"os", "close", QV_HOOK("close", sparingClose), "os.close"},
    {"os", "dup2", QV_HOOK("dup2", sparingDup2), "os.dup2"},
    {"os", "remove", QV_HOOK("remove", argumentRemove), "os.remove"},
    {"os", "unlink", QV_HOOK("unlink", argumentRemove), "os.unlink"},
    {"os", "rename", QV_HOOK("rename", argumentRename), "os.rename"},
    {"os", "replace", QV_HOOK("replace", argumentRename), "os.replace"},
    {"os", "link", QV_HOOK("link", refusedLink), "os.link"},
    {"os", "symlink", QV_HOOK("symlink", refusedLink), "os.symlink"},
    {"os", "mkdir", QV_HOOK("mkdir", refusedMake), "os.mkdir"},
    {"os", "mkfifo", QV_HOOK("mkfifo", refusedMake), "os.mkfifo"},
    {"os", "mknod", QV_HOOK("mknod", refusedMake), "os.mknod"},
    {"os", "fork", QV_HOOK("fork", refusedFork), "os.fork"},
    {"posix", "chdir", QV_HOOK("chdir", refusedChdir), "posix.chdir"},
    {"posix", "fchdir", QV_HOOK("fchdir", refusedChdir), "posix.fchdir"},
    {"posix", "chroot", QV_HOOK("chroot", refusedChdir), "posix.chroot"},
    {"os", "chdir", QV_HOOK("chdir", refusedChdir), "os.chdir"},
    {"os", "fchdir", QV_HOOK("fchdir", refusedChdir), "os.fchdir"},
    {"os", "chroot", QV_HOOK("chroot", refusedChdir), "os.chroot"},
    {"os", "forkpty", QV_HOOK("forkpty", refusedFork), "os.forkpty"},
    {"posix", "fork", QV_HOOK("fork", refusedFork), "posix.fork"},
    {"posix", "forkpty", QV_HOOK("forkpty", refusedFork), "posix.forkpty"},
    {"os", "system", QV_HOOK("system", systemWithDefaults), "os.system"},
    {"os", "posix_spawn", QV_HOOK("posix_spawn", spawnWithDefaults), "os.posix_spawn"},
    {"os", "posix_spawnp", QV_HOOK("posix_spawnp", spawnWithDefaults), "os.posix_spawnp"},
    {"os", "waitpid", QV_HOOK("waitpid", reapingWait), "os.waitpid"},
    {"os", "wait", QV_HOOK("wait", reapingWait), "os.wait"},
    {"os", "wait3", QV_HOOK("wait3", reapingWait), "os.wait3"},
    {"os", "wait4", QV_HOOK("wait4", reapingWait), "os.wait4"},
    {"os", "waitid", QV_HOOK("waitid", reapingWait), "os.waitid"},
    {"os", "_exit", QV_HOOK("_exit", guardedExit), "os._exit"},
    {"os", "abort", QV_HOOK("abort", guardedExit), "os.abort"},
    {"os", "execl", QV_HOOK("execl", guardedExit), "os.execl"},
    {"os", "execle", QV_HOOK("execle", guardedExit), "os.execle"},
    {"os", "execlp", QV_HOOK("execlp", guardedExit), "os.execlp"},
    {"os", "execlpe", QV_HOOK("execlpe", guardedExit), "os.execlpe"},
    {"os", "execv", QV_HOOK("execv", guardedExit), "os.execv"},
    {"os", "execve", QV_HOOK("execve", guardedExit), "os.execve"},
    {"os", "execvp", QV_HOOK("execvp", guardedExit), "os.execvp"},
    {"os", "execvpe", QV_HOOK("execvpe", guardedExit), "os.execvpe"},
    {"posix", "_exit", QV_HOOK("_exit", guardedExit), "os._exit"},
    {"posix", "abort", QV_HOOK("abort", guardedExit), "os.abort"},
    {"posix", "execv", QV_HOOK("execv", guardedExit), "posix.execv"},
    {"posix", "execve", QV_HOOK("execve", guardedExit), "posix.execve"},
};

// True when os function `real` is in os.supports_dir_fd.
bool takesDirFd(PyObject* os, PyObject* real) {
  PyObject* set = PyObject_GetAttrString(os, "supports_dir_fd");
  const int has = set && PySet_Check(set) ? PySet_Contains(set, real) : 0;
  Py_XDECREF(set);
  PyErr_Clear();
  return has == 1;
}

// The os sets that list which calls take a descriptor, follow_symlinks or
// dir_fd (shutil asks them): the wrapper is listed where the real call is.
bool listLike(PyObject* os, PyObject* real, PyObject* wrapper) {
  for (const char* set : {"supports_fd", "supports_follow_symlinks", "supports_dir_fd", "supports_effective_ids"}) {
    PyObject* s = PyObject_GetAttrString(os, set);
    if (!s) {
      PyErr_Clear();
      continue;
    }
    const int has = PySet_Check(s) ? PySet_Contains(s, real) : 0;
    const bool ok = has >= 0 && (has == 0 || PySet_Add(s, wrapper) == 0);
    Py_DECREF(s);
    if (!ok) return false;
  }
  return true;
}

// io.FileIO and _io.FileIO: a stand-in for the real class whose
// construction claims the name as open() does (file_io.py).
constexpr const char* kFileIO = py::file_io;
PyMethodDef kArgumentFileIO = QV_HOOK("_stage", argumentFileIO);

// Runs kFileIO with _stage bound to the script's arguments.
bool installFileIO(PyObject* names, PyObject* owner) {
  return runHooked(kFileIO, "_stage", &kArgumentFileIO, "io.FileIO", names, owner);
}

}  // namespace

void noteTempfile(const std::string& handed, const std::string& made) {
  const std::string key = absoluteLexical(handed);
  std::lock_guard<std::mutex> lock(g_temps);
  handedTemps()[key] = made;
}


bool ScriptFiles::install(int argc, char** argv) {
  PyObject* builtins = PyImport_ImportModule("builtins");
  PyObject* io = builtins ? PyImport_ImportModule("io") : nullptr;
  PyObject* os = io ? PyImport_ImportModule("os") : nullptr;
  if (!os) {
    Py_XDECREF(io);
    Py_XDECREF(builtins);
    return false;
  }
  PyObject* realOpen = PyObject_GetAttrString(builtins, "open");
  PyObject* names = PyDict_New();
  PyObject* owner = PyCapsule_New(this, nullptr, nullptr);
  bool ok = realOpen && names && owner;
  for (int i = 0; ok && i < argc; i++) {
    PyObject* s = PyUnicode_DecodeFSDefault(argv[i]);
    PyObject* k = s ? PyUnicode_DecodeFSDefault(lexicalPath(argv[i]).c_str()) : nullptr;
    ok = k && PyDict_SetDefault(names, k, s) != nullptr;
    Py_XDECREF(k);
    Py_XDECREF(s);
  }
  PyObject* call = ok ? PyUnicode_FromString("open") : nullptr;
  PyObject* self = call ? PyTuple_Pack(4, realOpen, names, owner, call) : nullptr;
  PyObject* fn = self ? PyCFunction_New(&kArgumentOpen, self) : nullptr;
  // builtins.open is io.open is _io.open: one function under three names.
  PyObject* rawIo = fn ? PyImport_ImportModule("_io") : nullptr;
  ok = rawIo && PyObject_SetAttrString(builtins, "open", fn) == 0 && PyObject_SetAttrString(io, "open", fn) == 0 &&
       PyObject_SetAttrString(rawIo, "open", fn) == 0 && installHooks(os, kHooks, names, owner) &&
       installFileIO(names, owner) && installFolderHooks(names, owner) && installProcessHooks(names, owner) &&
       installStreamHooks(names, owner) && installFaultHooks(names, owner) && installThreadHooks(names, owner);
  Py_XDECREF(rawIo);
  Py_XDECREF(fn);
  Py_XDECREF(call);
  Py_XDECREF(self);
  Py_XDECREF(owner);
  Py_XDECREF(names);
  Py_XDECREF(realOpen);
  Py_DECREF(os);
  Py_DECREF(io);
  Py_DECREF(builtins);
  return ok;
}

const std::string& ScriptFiles::algoName() const { return ended_ ? endedName_ : algo_->name; }

void ScriptFiles::end() {
  endedName_ = algo_->name;
  ended_ = true;
}

std::string ScriptFiles::ownName(const std::string& path) const {
  std::lock_guard<std::mutex> hold(lock_);
  if (claimedNames_.count(path)) return path;
  // "-" is no file to compare: standard output is one output however named.
  if (outputs::names_stdout(path))
    for (const std::string& c : claimed_)
      if (outputs::names_stdout(c)) return c;
  return std::string();
}

std::string ScriptFiles::claim(const std::string& path, std::string* error, bool* conflict, int* err) {
  std::lock_guard<std::mutex> claims(g_claims);
  *conflict = false;
  *err = 0;
  // Another thread of this script may have claimed it meanwhile.
  if (std::string own = ownName(path); !own.empty()) return own;
  // Another output is named with the algorithm that writes it.
  const DriverContext& run = *algo_->context;
  const auto taken = [&](const std::string& f) {
    const auto by = run.outputBy.find(f);
    *error = algo_->name + ": " + path + " is already an output of this run (" +
             (by == run.outputBy.end() ? f : by->second) + "): give each output its own file";
    *conflict = true;
    return std::string();
  };
  // This script's own claims are other files: ownName said so. The run's
  // other files are taken in as they come (they grow only by claims, made
  // under g_claims, held here), so a claim is compared with those alone and
  // costs the same whatever the number of claims before it.
  for (; seenFiles_ < run.files.size(); seenFiles_++)
    if (!claimedNames_.count(run.files[seenFiles_])) otherFiles_.push_back(run.files[seenFiles_]);
  for (; seenOutputs_ < run.outputs.size(); seenOutputs_++)
    if (!claimedNames_.count(run.outputs[seenOutputs_])) otherOutputs_.push_back(run.outputs[seenOutputs_]);
  if (path != "-") {
    const FileIdentity file(path);
    for (const std::string& f : otherOutputs_)
      if (file.same(FileIdentity(f))) return taken(f);
  }
  // Standard output has one writer, whichever of its names ("-",
  // /dev/stdout, /dev/fd/1, /proc/self/fd/1) each one gave.
  if (outputs::names_stdout(path) && outputs::writes_stdout()) {
    for (const std::string& f : run.outputs)
      if (outputs::names_stdout(f)) return taken(f);
    return taken("-");
  }
  try {
    algo_->checkOutput(path, &otherFiles_);
  } catch (const std::exception& e) {
    *error = e.what();
    *conflict = true;
    return std::string();
  }
  // The claim walks the name as it resolves now and refuses what another
  // user put at the entry it reached at load (see outputs::note_name); a
  // refusal for the run's own rules fails the run whatever the script then
  // catches, one whose reason is the kernel's is the script's to handle.
  try {
    algo_->claimOutput(path, {}, true, &otherFiles_);
  } catch (const outputs::Refused& e) {
    *err = e.err;
    *conflict = e.err == 0;
    *error = *conflict ? algo_->name + ": " + e.what() : e.what();
    return std::string();
  } catch (const std::exception& e) {
    *conflict = true;
    *error = algo_->name + ": " + e.what();
    return std::string();
  }
  outputs::written_in_place(path);
  std::lock_guard<std::mutex> hold(lock_);
  claimed_.push_back(path);
  claimedNames_.insert(path);
  return path;
}

namespace {

// An argument the script's programs or C libraries (pysam, sqlite3) may
// write without a claim: its file and its index names are recorded, so a
// failed run says which changed (keeps::watch). Where a write through it
// goes: a link at its end followed.
void watchArgument(const std::string& arg) {
  Entry e;
  std::string shown;
  if (!entryOf(arg, true, &e.folder, &e.base, &shown)) return;
  const int data = keeps::watch(e.folder, e.base, arg);
  if (data < 0) return;
  for (const std::string& index : index_names::taken_for(arg)) {
    Entry i;
    if (entryOf(index, false, &i.folder, &i.base, &shown)) keeps::watch(i.folder, i.base, index, data);
  }
}

}  // namespace

void ScriptFiles::noteArguments(int argc, char** argv) {
  for (int i = 0; i < argc; i++) {
    const std::string arg = argv[i];
    const int fd = outputs::descriptor_named(arg);
    if (fd < 0) {
      outputs::note_name(arg);
      arguments_.push_back(arg);
      watchArgument(arg);
      struct stat st;
      if (::stat(arg.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        loaded_.emplace(std::make_pair(st.st_dev, st.st_ino), arg);
      continue;
    }
    if (!outputs::inherited_descriptor(fd)) {
      // "-" may be a plain word of the script's; written, its claim says so.
      if (arg == "-") continue;
      throw std::invalid_argument(algo_->name + ": " + arg + " is an argument of the script: descriptor " +
                                  std::to_string(fd) + " was not open when the run started");
    }
    // The file the shell gave the run, kept now: by the script's first write
    // the number may be one of the driver's own files.
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) throw std::runtime_error(algo_->name + ": " + arg + ": " + std::strerror(errno));
    streams_.emplace_back(arg, copy);
  }
}

ScriptFiles::~ScriptFiles() {
  for (const auto& [arg, fd] : streams_) ::close(fd);
}

std::string ScriptFiles::loadedAs(dev_t dev, ino_t ino) const {
  const auto it = loaded_.find({dev, ino});
  return it == loaded_.end() ? std::string() : it->second;
}

int ScriptFiles::stream(const std::string& arg) const {
  for (const auto& [name, fd] : streams_)
    if (name == arg) return fd;
  return -1;
}

std::string ScriptFiles::streamOf(int fd) const {
  struct stat a;
  if (streams_.empty() || fstat(fd, &a) != 0) return std::string();
  for (const auto& [name, own] : streams_) {
    struct stat b;
    if (fstat(own, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino) return name;
  }
  return std::string();
}

void ScriptFiles::fail(const std::string& text, bool conflict) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!failure_.empty()) return;
  failure_ = text;
  conflict_ = conflict;
}

std::string ScriptFiles::failure(bool* conflict) const {
  std::lock_guard<std::mutex> hold(lock_);
  if (conflict) *conflict = conflict_;
  return failure_;
}

ScriptFiles* hookFiles(PyObject* self) {
  return static_cast<ScriptFiles*>(PyCapsule_GetPointer(PyTuple_GET_ITEM(self, 2), nullptr));
}

bool runWith(const char* code, const char* global, PyObject* fn) {
  PyObject* globals = PyDict_New();
  PyObject* ran = nullptr;
  if (globals && PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins()) == 0 &&
      PyDict_SetItemString(globals, global, fn) == 0)
    ran = PyRun_String(code, Py_file_input, globals, globals);
  const bool ok = ran != nullptr;
  Py_XDECREF(ran);
  Py_XDECREF(globals);
  return ok;
}

bool installHooks(PyObject* os, std::span<HookSpot> spots, PyObject* names, PyObject* owner) {
  PyObject* posix = PyImport_ImportModule("posix");
  if (!posix) return false;
  bool ok = true;
  for (const bool posixPass : {true, false}) {
    for (HookSpot& spot : spots) {
      const bool onOs = std::strcmp(spot.module, "os") == 0;
      if (onOs == posixPass) continue;
      PyObject* module = onOs ? os : posix;
      PyObject* real = PyObject_GetAttrString(module, spot.attr);
      if (!real) {  // lchmod, execvpe: not on every system
        PyErr_Clear();
        continue;
      }
      PyObject* twin = onOs ? PyObject_GetAttrString(posix, spot.attr) : nullptr;
      if (!twin) PyErr_Clear();
      PyObject* call = PyUnicode_FromString(spot.call);
      // Whether the real call takes a dir_fd: then the run's own files are
      // named to it relative to their held folder (see callOn).
      PyObject* takes = takesDirFd(os, real) ? Py_True : Py_False;
      PyObject* self = call ? PyTuple_Pack(5, real, names, owner, call, takes) : nullptr;
      PyObject* fn = self ? PyCFunction_New(&spot.def, self) : nullptr;
      ok = fn && PyObject_SetAttrString(module, spot.attr, fn) == 0 && (!onOs || listLike(os, real, fn)) &&
           (twin != real || PyObject_SetAttrString(posix, spot.attr, fn) == 0);
      Py_XDECREF(fn);
      Py_XDECREF(self);
      Py_XDECREF(call);
      Py_XDECREF(twin);
      Py_DECREF(real);
      if (!ok) break;
    }
    if (!ok) break;
  }
  Py_DECREF(posix);
  return ok;
}

bool runHooked(const char* code, const char* global, PyMethodDef* def, const char* call, PyObject* names,
               PyObject* owner) {
  PyObject* named = PyUnicode_FromString(call);
  PyObject* self = named ? PyTuple_Pack(4, Py_None, names, owner, named) : nullptr;
  PyObject* fn = self ? PyCFunction_New(def, self) : nullptr;
  const bool ok = fn && runWith(code, global, fn);
  Py_XDECREF(fn);
  Py_XDECREF(self);
  Py_XDECREF(named);
  return ok;
}

int descriptorOf(PyObject* value) {
  if (!value || !PyLong_Check(value)) return -1;
  const long n = PyLong_AsLong(value);
  PyErr_Clear();
  return n < 0 || n > INT_MAX ? -1 : int(n);
}

bool splitName(const std::string& name, std::string* folder, std::string* base) {
  const size_t slash = name.rfind('/');
  *folder = slash == std::string::npos ? std::string() : name.substr(0, slash == 0 ? 1 : slash);
  *base = slash == std::string::npos ? name : name.substr(slash + 1);
  return !base->empty() && *base != "." && *base != "..";
}

PyObject* refuseEnded(const ScriptFiles& files) {
  return PyErr_Format(PyExc_OSError,
                      "%s: the script's segment has ended: a thread it left running can no longer open, change or "
                      "start anything",
                      files.algoName().c_str());
}

std::string argumentNamed(PyObject* names, const ScriptFiles& files, PyObject* file, bool follow, bool* end,
                          NameSeen* seen) {
  if (end) *end = false;
  const std::string given = pathText(file);
  if (given.empty()) return given;
  PyObject* key = PyUnicode_FromString(lexicalPath(given).c_str());
  PyObject* arg = key ? PyDict_GetItemWithError(names, key) : nullptr;  // borrowed
  Py_XDECREF(key);
  const char* text = arg ? PyUnicode_AsUTF8(arg) : nullptr;
  if (!text) PyErr_Clear();
  if (text) return text;
  // Other threads of the script go on while the table looks.
  return files.table().named(files.arguments(), given, follow, end, seen);
}

std::string pathText(PyObject* file) {
  PyObject* spelled = pathOf(file);
  const char* utf8 = spelled ? PyUnicode_AsUTF8(spelled) : nullptr;
  std::string text = utf8 ? utf8 : "";
  Py_XDECREF(spelled);
  PyErr_Clear();
  return text;
}

std::string streamArgumentOfFd(const ScriptFiles& files, PyObject* names, PyObject* fd) {
  const std::string stream = streamOfFd(files, fd);
  return stream.empty() ? deviceOfFd(names, fd) : stream;
}

std::string streamArgumentNamed(const ScriptFiles& files, PyObject* names, PyObject* file) {
  const std::string arg = argumentNamed(names, files, file, true);
  if (arg.empty()) return streamByDescriptorName(files, names, file);
  return writtenAsStream(arg) ? arg : std::string();
}

PyObject* refuseStreamArgument(const ScriptFiles& files, const std::string& arg) { return refuseStream(files, arg); }

}  // namespace pyscript
