#include "algo/python/script_folders.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <optional>

#include "algo/python/script_children.h"
#include "algo/python/script_files.h"
#include "algo/python/script_hook.h"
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

// A name relative to a folder descriptor, as its folder part and last name;
// false for a name that ends as a folder's ("x/", "x/.", "..").
bool splitName(const std::string& name, std::string* folder, std::string* base) {
  if (name.empty() || name.back() == '/') return false;
  const size_t slash = name.rfind('/');
  *folder = slash == std::string::npos ? std::string() : name.substr(0, slash == 0 ? 1 : slash);
  *base = slash == std::string::npos ? name : name.substr(slash + 1);
  return *base != "." && *base != "..";
}

}  // namespace

void foldersChanged() { counted(std::nullopt); }

ChangeAt::ChangeAt(const CallArgs& call, Py_ssize_t pos, const char* key, const char* fdKey) {
  std::string name = pathText(call.get(pos, key));
  int at = AT_FDCWD;
  if (call.given(fdKey)) {
    PyObject* given = call.get(-1, fdKey);
    const long fd = PyLong_Check(given) ? PyLong_AsLong(given) : -1;
    PyErr_Clear();
    at = fd >= 0 && fd <= INT_MAX ? int(fd) : -1;
  }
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
  const long given = dirFd && PyLong_Check(dirFd) ? PyLong_AsLong(dirFd) : -1;
  if (given < 0 || given > INT_MAX) {
    PyErr_Clear();
    return std::string();
  }
  const int fd = int(given);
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

}  // namespace pyscript
