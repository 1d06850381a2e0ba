#include "algo/python/script_folders.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "algo/python/script_files.h"
#include "algo/python/script_folders_py.h"
#include "algo/python/script_hook.h"
#include "base/cleanup_registry.h"
#include "base/held_folders.h"
#include "base/output_file.h"

namespace pyscript {
namespace {

// Bumped by each call that may change which folder a name passes through;
// a table built at an older count is walked again.
std::atomic<uint64_t> g_folders{0};

}  // namespace

void foldersChanged() { g_folders.fetch_add(1, std::memory_order_relaxed); }

void ArgumentTable::build(const std::vector<std::string>& arguments) {
  const uint64_t now = g_folders.load(std::memory_order_relaxed);
  if (built_ == now) return;
  // Each argument where its name resolves now (a claimed one where its
  // claim found it): one walk per argument, once per change of the
  // folders, never per call.
  places_.clear();
  plains_.clear();
  bases_.clear();
  for (const std::string& arg : arguments) {
    const std::string plain = outputs::plain_name(outputs::anchored(arg));
    plains_.emplace(plain, arg);
    bases_.insert(plain.substr(plain.rfind('/') + 1));
    outputs::EntryPlace place;
    if (!outputs::argument_place(arg, &place)) continue;
    bases_.insert(place.base);
    places_.emplace(std::move(place), arg);
  }
  built_ = now;
}

std::string ArgumentTable::at(const std::vector<std::string>& arguments, dev_t dev, ino_t ino,
                              const std::string& base) {
  std::string found;
  Py_BEGIN_ALLOW_THREADS
  {
    std::lock_guard<std::mutex> hold(lock_);
    build(arguments);
    const auto it = places_.find({dev, ino, base});
    if (it != places_.end()) found = it->second;
  }
  Py_END_ALLOW_THREADS
  return found;
}

std::string ArgumentTable::named(const std::vector<std::string>& arguments, const std::string& name, bool follow) {
  if (name.empty() || arguments.empty()) return std::string();
  const std::string plain = outputs::plain_name(outputs::anchored(name));
  // A folder's name ("x/", kept so by plain_name) is no argument's file,
  // however the rest of it reaches one: the kernel refuses to make or open
  // a file by it.
  if (plain.size() > 1 && plain.back() == '/') return std::string();
  const std::string base = plain.substr(plain.rfind('/') + 1);
  std::string found;
  Py_BEGIN_ALLOW_THREADS
  {
    std::lock_guard<std::mutex> hold(lock_);
    build(arguments);
    if (const auto it = plains_.find(plain); it != plains_.end()) {
      found = it->second;
    } else {
      // Most names a script uses are none of its arguments: the last name
      // tells at once, unless it is a link (followed) or a folder's ("..").
      struct stat st;
      const bool maybe = base == ".." || bases_.count(base) != 0 ||
                         (follow && ::lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode));
      if (maybe)
        for (const outputs::EntryPlace& e : outputs::reached_entries(name, follow))
          if (const auto it = places_.find(e); it != places_.end()) {
            found = it->second;
            break;
          }
    }
  }
  Py_END_ALLOW_THREADS
  return found;
}

std::string argumentAtDirFd(const ScriptFiles& files, PyObject* names, PyObject* file, PyObject* dirFd, bool follow) {
  std::string spelled = pathText(file);
  if (spelled.empty()) return spelled;
  if (spelled[0] == '/') return argumentNamed(names, files, file, follow);
  const int fd = descriptorOf(dirFd);
  if (fd < 0) return std::string();
  // A chain of links at the end is followed by hand, as the kernel would
  // (at most 40), each step looked up by its folder and last name.
  for (int links = 0; links <= 40; links++) {
    std::string folder, base;
    if (!splitName(spelled, &folder, &base)) return std::string();
    struct stat st;
    if ((folder.empty() ? fstat(fd, &st) : fstatat(fd, folder.c_str(), &st, 0)) != 0 || !S_ISDIR(st.st_mode))
      return std::string();
    std::string arg = files.table().at(files.arguments(), st.st_dev, st.st_ino, base);
    if (!arg.empty() || !follow) return arg;
    struct stat at;
    if (fstatat(fd, spelled.c_str(), &at, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(at.st_mode)) return std::string();
    std::string to(size_t(at.st_size > 0 && at.st_size < PATH_MAX ? at.st_size : PATH_MAX), '\0');
    const ssize_t n = readlinkat(fd, spelled.c_str(), to.data(), to.size());
    if (n <= 0) return std::string();
    to.resize(size_t(n));
    if (to[0] == '/') {
      PyObject* text = PyUnicode_DecodeFSDefault(to.c_str());
      const std::string named = text ? argumentNamed(names, files, text, true) : std::string();
      Py_XDECREF(text);
      PyErr_Clear();
      return named;
    }
    spelled = folder.empty() ? to : folder + "/" + to;
  }
  return std::string();
}

bool byArgumentName(const ScriptFiles& files, PyObject* names, CallArgs& call, Py_ssize_t pos, const char* key,
                    const char* fdKey, bool follow) {
  if (!call.given(fdKey)) return false;
  const std::string arg = argumentAtDirFd(files, names, call.get(pos, key), call.get(-1, fdKey), follow);
  if (arg.empty()) return false;
  return call.setName(pos, key, arg) && call.set(PY_SSIZE_T_MAX, fdKey, Py_NewRef(Py_None));
}

namespace {

// ---- Listings and folder removal.

// os.rmdir (pathlib's rmdir, shutil.rmtree's last step): a folder that
// holds nothing the script can see goes, as in plain Python. What the run
// keeps there that the script cannot see, the earlier file of an argument
// it removed, is moved aside first (into the folder above, so no listing of
// the folder shows it) and goes with the folder; it is put back if the
// kernel's rmdir still fails (a file appeared meanwhile). The argument is
// then gone with its folder: nothing is put in place for it, and its next
// write claims it anew. A temporary there (an argument the script wrote,
// which it sees, or another algorithm's output in progress) keeps the
// folder: the kernel says ENOTEMPTY.
PyObject* stagedRmdir(PyObject* self, PyObject* args, PyObject* kwargs) {
  const Hook h(self);
  const CallArgs call(args, kwargs);
  foldersChanged();
  const std::string spelled = pathText(call.get(0, "path"));
  int at = AT_FDCWD;
  if (call.given("dir_fd") && (at = descriptorOf(call.get(-1, "dir_fd"))) < 0) return call.call(h.real);
  struct stat st;
  if (spelled.empty() || fstatat(at, spelled.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
    return call.call(h.real);
  const std::vector<outputs::FolderFile> run = outputs::run_files_in(st.st_dev, st.st_ino);
  for (const outputs::FolderFile& f : run)
    if (f.temp || h.files->ownName(f.output).empty()) return call.call(h.real);
  const CreationHold hold(*h.files);
  if (!hold) return nullptr;
  // Every file moved aside lies in the folder removed, held once (one
  // descriptor a folder); the folder above takes them, each under a name of
  // its own: (last name, name kept under).
  std::vector<std::pair<std::string, std::string>> aside;
  int folder = -1, parent = -1;
  static std::atomic<unsigned> counter{0};
  for (const outputs::FolderFile& f : run) {
    std::string base;
    const int held = outputs::final_folder(f.output, &base);
    struct stat was;
    if (held < 0 || fstatat(held, base.c_str(), &was, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (parent < 0 && (parent = openat(held, "..", O_PATH | O_DIRECTORY | O_CLOEXEC)) < 0) break;
    folder = held;
    std::string kept = std::string(outputs::kTempPrefix) + std::to_string(getpid()) + "-" +
                       std::to_string(counter.fetch_add(1)) + "-removed";
    cleanup::note_making(parent, kept);
    if (renameat2(folder, base.c_str(), parent, kept.c_str(), RENAME_NOREPLACE) != 0) break;
    aside.emplace_back(std::move(base), std::move(kept));
  }
  PyObject* out = call.call(h.real);
  for (const auto& [base, kept] : aside) {
    if (out) unlinkat(parent, kept.c_str(), 0);
    else renameat(parent, kept.c_str(), folder, base.c_str());
  }
  if (parent >= 0) ::close(parent);
  if (!out) return nullptr;
  // Every argument claimed in the folder went with it (one the script
  // removed, whose earlier file went too or never was).
  for (const std::string& arg : h.files->claimedArguments())
    if (std::string base; outputs::held::is_folder(outputs::final_folder(arg, &base), st.st_dev, st.st_ino)) h.files->release(arg);
  return out;
}

// What a listing of a folder must change to show what the script would see
// had it written its files in place (see script_folders.h): None when
// nothing (most folders), else the names to leave out (every file the run
// made there or is making, the earlier files of arguments the script
// removed) and the arguments the script wrote there, as (last name,
// argument). `path`: what the script lists (a name, a descriptor, None for
// its working folder). Asked once the folder has been read: the record of
// the files the run made there waits for one being made, so whatever the
// listing holds is known here, whichever thread made it meanwhile. Costs
// what the run did in that folder, looked up by its device and inode.
PyObject* shownIn(PyObject* self, PyObject* args, PyObject* kwargs) {
  const Hook h(self);
  if (h.files->ended()) Py_RETURN_NONE;
  const CallArgs call(args, kwargs);
  PyObject* target = call.get(0, "path");
  struct stat st;
  int rc = -1;
  if (!target || target == Py_None) {
    rc = stat(".", &st);
  } else if (PyLong_Check(target)) {
    const int fd = descriptorOf(target);
    rc = fd >= 0 ? fstat(fd, &st) : -1;
  } else {
    const std::string name = pathText(target);
    rc = name.empty() ? -1 : stat(name.c_str(), &st);
  }
  if (rc != 0 || !S_ISDIR(st.st_mode)) Py_RETURN_NONE;
  const std::vector<outputs::FolderFile> run = outputs::run_files_in(st.st_dev, st.st_ino);
  const std::vector<std::string> made = cleanup::made_in(st.st_dev, st.st_ino);
  if (run.empty() && made.empty()) Py_RETURN_NONE;
  std::vector<std::pair<std::string, std::string>> written;
  std::unordered_set<std::string> claimed;
  for (const outputs::FolderFile& f : run) {
    if (!f.temp) continue;
    if (claimed.empty()) {
      const std::vector<std::string> all = h.files->claimedArguments();
      claimed.insert(all.begin(), all.end());
    }
    std::string base;
    if (claimed.count(f.output) &&
        outputs::held::is_folder(outputs::final_folder(f.output, &base), st.st_dev, st.st_ino))
      written.emplace_back(std::move(base), f.output);
  }
  PyObject* hidden = PyFrozenSet_New(nullptr);
  PyObject* shown = hidden ? PyList_New(0) : nullptr;
  bool ok = shown != nullptr;
  const auto hide = [&](const std::string& base) {
    PyObject* name = ok ? PyUnicode_DecodeFSDefault(base.c_str()) : nullptr;
    ok = name && PySet_Add(hidden, name) == 0;
    Py_XDECREF(name);
  };
  for (const std::string& base : made) hide(base);
  for (const outputs::FolderFile& f : run) hide(f.base);
  for (const auto& [base, arg] : written) {
    PyObject* name = ok ? PyUnicode_DecodeFSDefault(base.c_str()) : nullptr;
    PyObject* spelled = name ? PyUnicode_DecodeFSDefault(arg.c_str()) : nullptr;
    PyObject* pair = spelled ? PyTuple_Pack(2, name, spelled) : nullptr;
    ok = pair && PyList_Append(shown, pair) == 0;
    Py_XDECREF(pair);
    Py_XDECREF(spelled);
    Py_XDECREF(name);
  }
  PyObject* out = ok ? PyTuple_Pack(2, hidden, shown) : nullptr;
  Py_XDECREF(hidden);
  Py_XDECREF(shown);
  return out;
}

// os.listdir and os.scandir: the real listing, changed as shownIn says
// (script_folders.py). Not refused once the script's segment has ended: a
// thread it left running lists folders as before, and sees them as they
// stand (shownIn says None).
PyMethodDef kShownIn = {"_shown", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(shownIn)),
                        METH_VARARGS | METH_KEYWORDS, nullptr};

HookSpot kFolderHooks[] = {
    {"os", "rmdir", QV_HOOK("rmdir", stagedRmdir), "os.rmdir"},
};

}  // namespace

bool installFolderHooks(PyObject* names, PyObject* owner) {
  PyObject* os = PyImport_ImportModule("os");
  const bool ok = os && installHooks(os, kFolderHooks, names, owner) &&
                  runHooked(py::script_folders, "_shown", &kShownIn, "os.scandir", names, owner);
  Py_XDECREF(os);
  return ok;
}

}  // namespace pyscript
