#include "algo/python/script_folders.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include "algo/python/script_files.h"
#include "algo/python/script_hook.h"
#include "base/output_file.h"

namespace pyscript {
namespace {

// Bumped by each call that may change which folder a name passes through;
// a table built at an older count is walked again.
std::atomic<uint64_t> g_folders{0};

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
