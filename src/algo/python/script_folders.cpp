#include "algo/python/script_folders.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include "algo/python/script_children.h"
#include "algo/python/script_files.h"
#include "algo/python/script_folders_py.h"
#include "algo/python/script_hook.h"
#include "base/cleanup_registry.h"
#include "base/held_folders.h"
#include "base/output_file.h"

namespace pyscript {
namespace {

// The changes counted, in order: an entry that changed, or anywhere
// (none). Each table applies those counted after the last it applied; one
// that fell behind the oldest kept walks every argument. Its lock is taken
// with or without the interpreter lock, after a table's, and nothing
// inside it.
struct Changes {
  std::mutex lock;
  uint64_t first = 0;  // the count of the oldest kept
  std::deque<std::optional<outputs::EntryPlace>> kept;
};
Changes& changes() {
  static auto* all = new Changes;
  return *all;
}
constexpr size_t kKeptChanges = 4096;

void counted(const std::optional<outputs::EntryPlace>& place) {
  Changes& c = changes();
  std::lock_guard<std::mutex> hold(c.lock);
  c.kept.push_back(place);
  if (c.kept.size() > kKeptChanges) {
    c.kept.pop_front();
    c.first++;
  }
}

}  // namespace

void foldersChanged() { counted(std::nullopt); }

uint64_t changesCounted() {
  Changes& c = changes();
  std::lock_guard<std::mutex> hold(c.lock);
  return c.first + c.kept.size();
}

ChangeAt::ChangeAt(const CallArgs& call, Py_ssize_t pos, const char* key, const char* fdKey) {
  std::string name = pathText(call.get(pos, key));
  int at = AT_FDCWD;
  if (call.given(fdKey)) at = descriptorOf(call.get(-1, fdKey));
  // "x/" makes or removes the folder x.
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  std::string folder, base;
  struct stat st;
  if (at != -1 && splitName(name, &folder, &base) &&
      fstatat(at, folder.empty() ? "." : folder.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode)) {
    anywhere_ = false;
    place_ = {st.st_dev, st.st_ino, base};
  }
  counted(anywhere_ ? std::nullopt : std::optional<outputs::EntryPlace>(place_));
}

ChangeAt::~ChangeAt() { counted(anywhere_ ? std::nullopt : std::optional<outputs::EntryPlace>(place_)); }

// What one bringing up to date saw of each folder on the arguments' ways,
// by its name: most arguments share the folders above theirs.
struct ArgumentTable::Steps {
  struct Step {
    bool found = false;
    bool link = false;
    struct stat st {};
  };
  const Step& at(const std::string& name) {
    const auto it = seen.find(name);
    if (it != seen.end()) return it->second;
    Step s;
    struct stat st;
    if (::lstat(name.c_str(), &st) == 0) {
      s.link = S_ISLNK(st.st_mode);
      s.found = !s.link || ::stat(name.c_str(), &st) == 0;
      s.st = st;
    }
    return seen.emplace(name, s).first->second;
  }
  std::unordered_map<std::string, Step> seen;
};

void ArgumentTable::dirty(size_t i) {
  if (args_[i].dirty) return;
  args_[i].dirty = true;
  dirty_.push_back(i);
}

void ArgumentTable::walk(size_t i, Steps& steps) {
  Arg& a = args_[i];
  if (a.placed)
    for (auto [it, end] = places_.equal_range(a.place); it != end; ++it)
      if (it->second == i) {
        places_.erase(it);
        break;
      }
  for (const outputs::EntryPlace& e : a.way)
    if (const auto it = ways_.find(e); it != ways_.end() && it->second.erase(i) && it->second.empty()) ways_.erase(it);
  a.way.clear();
  if (a.always) always_.erase(i);
  a.always = false;
  a.dirty = false;
  a.placed = outputs::argument_place(a.name, &a.place, &a.claimed);
  if (a.placed) {
    places_.emplace(a.place, i);
    bases_.insert(a.place.base);
  }
  if (a.claimed) return;
  // The entries its name passes through, each by the folder that holds it
  // as the name resolves now, up to the first missing: a change at any of
  // them may move it.
  // A relative name from the working folder, which the script cannot
  // change.
  const std::string plain = outputs::plain_name(a.name);
  struct stat top;
  if (plain.empty() || ::stat(plain[0] == '/' ? "/" : ".", &top) != 0) {
    a.always = true;
  } else {
    dev_t dev = top.st_dev;
    ino_t ino = top.st_ino;
    for (size_t from = plain[0] == '/' ? 1 : 0; from < plain.size();) {
      size_t next = plain.find('/', from);
      if (next == std::string::npos) next = plain.size();
      const std::string part = plain.substr(from, next - from);
      a.way.push_back({dev, ino, part});
      if (next >= plain.size()) break;
      if (part == "..") a.always = true;
      const Steps::Step& step = steps.at(plain.substr(0, next));
      if (!step.found) break;
      a.always = a.always || step.link;
      dev = step.st.st_dev;
      ino = step.st.st_ino;
      from = next + 1;
    }
  }
  for (const outputs::EntryPlace& e : a.way) ways_[e].insert(i);
  if (a.always) always_.insert(i);
}

void ArgumentTable::update(const std::vector<std::string>& arguments) {
  bool all = false;
  {
    Changes& c = changes();
    std::lock_guard<std::mutex> hold(c.lock);
    const uint64_t now = c.first + c.kept.size();
    if (!built_ || applied_ < c.first) {
      all = true;
    } else {
      for (uint64_t n = applied_; n < now && !all; n++) {
        const std::optional<outputs::EntryPlace>& change = c.kept[size_t(n - c.first)];
        if (!change) {
          all = true;
          break;
        }
        if (const auto it = ways_.find(*change); it != ways_.end())
          for (const size_t i : it->second) dirty(i);
        // Through a link or "..", a name may pass anywhere.
        for (const size_t i : always_) dirty(i);
      }
    }
    applied_ = now;
  }
  if (!built_) {
    // The arguments are set before the script runs and never change.
    built_ = true;
    args_.resize(arguments.size());
    for (size_t i = 0; i < arguments.size(); i++) {
      Arg& a = args_[i];
      a.name = arguments[i];
      byName_[a.name].push_back(i);
      const std::string plain = outputs::plain_name(outputs::anchored(a.name));
      plains_.emplace(plain, a.name);
      const std::string base = plain.substr(plain.rfind('/') + 1);
      bases_.insert(base);
      byBase_[base].push_back(i);
    }
  }
  if (all) {
    dirty_.clear();
    for (size_t i = 0; i < args_.size(); i++) {
      args_[i].dirty = true;
      dirty_.push_back(i);
    }
  }
  Steps steps;
  for (const size_t i : dirty_)
    if (args_[i].dirty) walk(i, steps);
  dirty_.clear();
}

void ArgumentTable::walkBase(const std::string& base) {
  const auto it = byBase_.find(base);
  if (it == byBase_.end()) return;
  Steps steps;
  for (const size_t i : it->second)
    if (!args_[i].claimed) walk(i, steps);
}

std::string ArgumentTable::find(const outputs::EntryPlace& place) const {
  // Two arguments at one entry: the first given, as a walk of them all.
  size_t first = args_.size();
  for (auto [it, end] = places_.equal_range(place); it != end; ++it) first = std::min(first, it->second);
  return first < args_.size() ? args_[first].name : std::string();
}

void ArgumentTable::moved(const std::string& arg) {
  std::lock_guard<std::mutex> hold(lock_);
  if (const auto it = byName_.find(arg); it != byName_.end())
    for (const size_t i : it->second) dirty(i);
}

std::string ArgumentTable::at(const std::vector<std::string>& arguments, dev_t dev, ino_t ino,
                              const std::string& base) {
  std::string found;
  Py_BEGIN_ALLOW_THREADS
  {
    std::lock_guard<std::mutex> hold(lock_);
    update(arguments);
    if (childrenRunning()) walkBase(base);
    found = find({dev, ino, base});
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
    update(arguments);
    if (const auto it = plains_.find(plain); it != plains_.end()) {
      found = it->second;
    } else {
      // Most names a script uses are none of its arguments: the last name
      // tells at once, unless it is a link (followed) or a folder's ("..").
      struct stat st;
      const bool maybe = base == ".." || bases_.count(base) != 0 ||
                         (follow && ::lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode));
      const std::vector<outputs::EntryPlace> reached =
          maybe ? outputs::reached_entries(name, follow) : std::vector<outputs::EntryPlace>();
      // A running child may have moved what the table holds: the arguments
      // that could be at these entries are walked anew.
      if (!reached.empty() && childrenRunning()) {
        std::unordered_set<std::string> walked;
        for (const outputs::EntryPlace& e : reached)
          if (walked.insert(e.base).second) walkBase(e.base);
      }
      for (const outputs::EntryPlace& e : reached)
        if (found = find(e); !found.empty()) break;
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
// keeps there that the script cannot see, the entry of an argument it
// removed (for a link argument the link, never the file it names), is moved
// aside first (into the folder above, so no listing of the folder shows it)
// and goes with the folder; only while it is the very entry the removal took
// away (by lstat's device and inode): anything else at its name keeps the
// folder. It is put back if the kernel's rmdir still fails (a file appeared
// meanwhile), never over a file put at its name since: that one is left as
// it is, and the entry stays aside (see outputs::keep_aside). The argument
// is then gone with its folder: nothing is put in place for it, and its
// next write claims it anew. A temporary there (an argument the script
// wrote, which it sees, or another algorithm's output in progress) keeps
// the folder: the kernel says ENOTEMPTY.
PyObject* stagedRmdir(PyObject* self, PyObject* args, PyObject* kwargs) {
  const Hook h(self);
  const CallArgs call(args, kwargs);
  const ChangeAt changing(call, 0, "path", "dir_fd");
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
  // its own: (last name, name kept under, argument).
  std::vector<std::tuple<std::string, std::string, std::string>> aside;
  int folder = -1, parent = -1;
  static std::atomic<unsigned> counter{0};
  for (const outputs::FolderFile& f : run) {
    std::string base;
    const int held = outputs::gone_folder(f.output, &base);
    struct stat was;
    if (held < 0 || fstatat(held, base.c_str(), &was, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (was.st_dev != f.dev || was.st_ino != f.ino) continue;
    if (parent < 0 && (parent = openat(held, "..", O_PATH | O_DIRECTORY | O_CLOEXEC)) < 0) break;
    folder = held;
    std::string kept = std::string(outputs::kTempPrefix) + std::to_string(getpid()) + "-" +
                       std::to_string(counter.fetch_add(1)) + "-removed";
    cleanup::note_making(parent, kept);
    if (renameat2(folder, base.c_str(), parent, kept.c_str(), RENAME_NOREPLACE) != 0) break;
    aside.emplace_back(std::move(base), std::move(kept), f.output);
  }
  PyObject* out = call.call(h.real);
  for (const auto& [base, kept, output] : aside) {
    if (out) unlinkat(parent, kept.c_str(), 0);
    else if (renameat2(parent, kept.c_str(), folder, base.c_str(), RENAME_NOREPLACE) != 0)
      outputs::keep_aside(output, parent, kept);
  }
  if (parent >= 0) ::close(parent);
  if (!out) return nullptr;
  // Every argument claimed in the folder went with it (one the script
  // removed, whose entry went too or never was); a link argument is its
  // link, wherever the file it names lies.
  for (const std::string& arg : h.files->claimedArguments())
    if (std::string base; outputs::held::is_folder(outputs::entry_folder(arg, &base), st.st_dev, st.st_ino)) h.files->release(arg);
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
  std::vector<std::pair<std::string, std::string>> links = outputs::written_links_in(st.st_dev, st.st_ino);
  if (run.empty() && made.empty() && links.empty()) Py_RETURN_NONE;
  std::vector<std::pair<std::string, std::string>> written;
  std::unordered_set<std::string> claimed;
  const auto claimedHere = [&](const std::string& output) {
    if (claimed.empty()) {
      const std::vector<std::string> all = h.files->claimedArguments();
      claimed.insert(all.begin(), all.end());
    }
    return claimed.count(output) != 0;
  };
  for (const outputs::FolderFile& f : run) {
    std::string base;
    if (f.temp && claimedHere(f.output) &&
        outputs::held::is_folder(outputs::final_folder(f.output, &base), st.st_dev, st.st_ino))
      written.emplace_back(std::move(base), f.output);
  }
  // A link argument's own entry shows the written file too, through the
  // link (the listing keeps what the link itself is).
  for (auto& [link, output] : links)
    if (claimedHere(output)) written.emplace_back(std::move(link), output);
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
