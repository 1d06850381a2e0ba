#include "algo/python/script_folders.h"

#include <structmember.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/never_destroyed.h"
#include "algo/python/script_children.h"
#include "algo/python/script_files.h"
#include "algo/python/script_hook.h"
#include "output/cleanup_registry.h"
#include "output/held_folders.h"
#include "output/kept_files.h"
#include "output/output_file.h"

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
  // The first count of each ChangeAt whose real call is under way: a table
  // brought up to date meanwhile may have walked a name before the kernel
  // changed it, so it applies that change again at its next look-up.
  std::multiset<uint64_t> underWay;
};
Changes& changes() {
  static NeverDestroyed<Changes> all;
  return *all;
}
constexpr size_t kKeptChanges = 4096;

// Counts a change; `begins`: one whose real call is about to be made, its
// count in *at; `ends`: the end of that one.
void counted(const std::optional<outputs::EntryPlace>& place, uint64_t* at = nullptr, const uint64_t* ends = nullptr) {
  Changes& c = changes();
  std::lock_guard<std::mutex> hold(c.lock);
  if (at) c.underWay.insert(*at = c.first + c.kept.size());
  if (ends) c.underWay.erase(c.underWay.find(*ends));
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
    // A folder moved or removed there changes where ".." leads from it.
    if (fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
      up_ = outputs::EntryPlace{st.st_dev, st.st_ino, ".."};
  }
  counted(anywhere_ ? std::nullopt : std::optional<outputs::EntryPlace>(place_), &count_);
  if (up_) counted(up_);
}

ChangeAt::~ChangeAt() {
  if (up_) counted(up_);
  counted(anywhere_ ? std::nullopt : std::optional<outputs::EntryPlace>(place_), nullptr, &count_);
}

// What the walks saw at each folder entry on the arguments' ways, by the
// folder's identity and the entry's name, kept from one bringing up to date
// to the next (most arguments share the folders above theirs, and a name
// through a link or ".." passes many): an entry a counted change touches is
// looked at anew, and a change that moved or removed a folder or link, or
// one anywhere, forgets everything (the names below that folder changed).
// Each folder is reached by the absolute name a walk found it by, without
// links, so nothing is held open.
struct ArgumentTable::Steps {
  struct Step {
    bool found = false;
    bool link = false;
    std::string to;  // where a link leads
    bool folder = false;
    dev_t dev = 0;  // the folder a folder's entry leads to
    ino_t ino = 0;
  };
  // The folder the walks start from: the root, or the working folder (which
  // the script cannot change). False when it cannot be had.
  bool start(bool root, dev_t* dev, ino_t* ino) {
    Start& s = root ? root_ : work_;
    if (!s.known) {
      std::string name = "/";
      if (!root) {
        char here[PATH_MAX];
        if (!getcwd(here, sizeof here)) return false;
        name = here;
      }
      struct stat st;
      if (::stat(name.c_str(), &st) != 0) return false;
      s = {true, st.st_dev, st.st_ino};
      names.emplace(std::make_pair(st.st_dev, st.st_ino), name);
    }
    *dev = s.dev;
    *ino = s.ino;
    return true;
  }
  // Entry `part` of the folder (`dev`, `ino`), one the walks went through;
  // `fresh`: looked at anew whatever was seen there before, and what it
  // finds kept in its stead.
  const Step& at(dev_t dev, ino_t ino, const std::string& part, bool fresh) {
    const outputs::EntryPlace key{dev, ino, part};
    if (const auto it = seen.find(key); it != seen.end() && !fresh) return it->second;
    Step s;
    const auto folder = names.find({dev, ino});
    const std::string name =
        folder == names.end() ? std::string() : (folder->second == "/" ? "" : folder->second) + "/" + part;
    struct stat st;
    if (!name.empty() && ::lstat(name.c_str(), &st) == 0) {
      s.found = true;
      if (S_ISLNK(st.st_mode)) {
        s.link = true;
        std::string to(PATH_MAX, '\0');
        const ssize_t n = readlink(name.c_str(), to.data(), to.size());
        s.found = n > 0;
        to.resize(n > 0 ? size_t(n) : 0);
        s.to = std::move(to);
      } else if (S_ISDIR(st.st_mode)) {
        s.folder = true;
        s.dev = st.st_dev;
        s.ino = st.st_ino;
        // "..": the folder's own name is the one its parent has.
        std::string reached = part == ".." ? std::string() : name;
        if (reached.empty()) {
          char resolved[PATH_MAX];
          if (realpath(name.c_str(), resolved)) reached = resolved;
        }
        if (!reached.empty()) {
          if (fresh) names.insert_or_assign(std::make_pair(st.st_dev, st.st_ino), std::move(reached));
          else names.emplace(std::make_pair(st.st_dev, st.st_ino), std::move(reached));
        }
      }
    }
    return seen.insert_or_assign(key, std::move(s)).first->second;
  }
  // A change at `entry` (none: anywhere).
  void changed(const std::optional<outputs::EntryPlace>& entry) {
    const auto it = entry ? seen.find(*entry) : seen.end();
    if (entry && (it == seen.end() || (!it->second.folder && !it->second.link))) {
      if (it != seen.end()) seen.erase(it);
      return;
    }
    seen.clear();
    names.clear();
    root_.known = work_.known = false;
  }
  struct Start {
    bool known = false;
    dev_t dev = 0;
    ino_t ino = 0;
  };
  Start root_, work_;
  std::map<outputs::EntryPlace, Step> seen;
  std::map<std::pair<dev_t, ino_t>, std::string> names;
};

ArgumentTable::ArgumentTable() : steps_(std::make_unique<Steps>()) {}
ArgumentTable::~ArgumentTable() = default;

void ArgumentTable::dirty(size_t i) {
  if (args_[i].dirty) return;
  args_[i].dirty = true;
  dirty_.push_back(i);
}

// One part of a name a walk resolves; `own`: of the argument's own name,
// not of where a link on its way leads.
struct NamePart {
  std::string text;
  bool own;
};

// The parts of a name between its '/', without empty ones and ".".
void addParts(const std::string& name, std::deque<NamePart>* parts, bool front, bool own) {
  std::vector<NamePart> found;
  for (size_t from = 0; from <= name.size();) {
    size_t next = name.find('/', from);
    if (next == std::string::npos) next = name.size();
    if (next > from && name.compare(from, next - from, ".") != 0) found.push_back({name.substr(from, next - from), own});
    from = next + 1;
  }
  if (front) parts->insert(parts->begin(), found.begin(), found.end());
  else parts->insert(parts->end(), found.begin(), found.end());
}

// What the kernel finds at a name, followed to its end, as a walk's check
// keeps it.
ArgumentTable::Check checkOf(const char* name) {
  struct stat st;
  if (fstatat(AT_FDCWD, name, &st, 0) != 0) return {ArgumentTable::Check::kMissing, 0, 0};
  if (!S_ISDIR(st.st_mode)) return {ArgumentTable::Check::kOther, 0, 0};
  return {ArgumentTable::Check::kFolder, st.st_dev, st.st_ino};
}

// Takes index `i` out of the entries of `places` at `place`.
void unplace(std::multimap<outputs::EntryPlace, size_t>& places, const outputs::EntryPlace& place, size_t i) {
  for (auto [it, end] = places.equal_range(place); it != end; ++it)
    if (it->second == i) {
      places.erase(it);
      return;
    }
}

void ArgumentTable::walk(size_t i) {
  Steps& steps = *steps_;
  Arg& a = args_[i];
  if (a.placed) unplace(places_, a.place, i);
  if (a.ends) unplace(ends_, a.end, i);
  for (const outputs::EntryPlace& e : a.way)
    if (const auto it = ways_.find(e); it != ways_.end() && it->second.erase(i) && it->second.empty()) ways_.erase(it);
  a.way.clear();
  a.checks.clear();
  a.dirty = false;
  a.placed = false;
  a.ends = false;
  // The name resolved as the kernel resolves it, each entry it passes
  // through kept by the folder that holds it: "..", a link's own entry and
  // every entry of where the link leads, up to the first missing, then on
  // through the chain of links at its own entry to where that ends. A
  // change at any of them may move it, and only those do.
  const std::string plain = outputs::plain_name(a.name);
  if (plain.empty() || plain.back() == '/') return;
  dev_t dev;
  ino_t ino;
  if (!steps.start(plain[0] == '/', &dev, &ino)) return;
  std::deque<NamePart> parts;
  addParts(plain, &parts, false, true);
  // What each folder part of its own name leads to, as the kernel follows
  // that much of the name, up to the first that leads to no folder; none
  // past its own entry.
  const auto stops = [&a](Check::Kind kind) {
    if (!a.placed) a.checks.push_back({kind, 0, 0});
  };
  bool first = true;
  for (int links = 0; !parts.empty();) {
    NamePart part = std::move(parts.front());
    parts.pop_front();
    if (part.own && !std::exchange(first, false)) a.checks.push_back({Check::kFolder, dev, ino});
    a.way.push_back({dev, ino, part.text});
    if (parts.empty() && !a.placed) {
      // Its own entry, a link there not followed.
      a.placed = true;
      a.place = a.way.back();
    }
    const Steps::Step& step = steps.at(dev, ino, part.text, fresh_);
    if (parts.empty() && (!step.found || !step.link)) {
      // Where its chain of links ends: the file a write of it reaches (for
      // a dangling link, the entry such a write makes).
      const outputs::EntryPlace& last = a.way.back();
      if ((last < a.place || a.place < last) && part.text != "..") {
        a.ends = true;
        a.end = a.way.back();
      }
      break;
    }
    if (!step.found || (step.link && ++links > 40)) {
      stops(Check::kMissing);
      break;
    }
    if (step.link) {
      if (step.to[0] == '/' && !steps.start(true, &dev, &ino)) break;
      addParts(step.to, &parts, true, false);
      continue;
    }
    if (!step.folder) {
      stops(Check::kOther);
      break;
    }
    dev = step.dev;
    ino = step.ino;
  }
  if (a.placed) {
    places_.emplace(a.place, i);
    bases_.insert(a.place.base);
  }
  if (a.ends) {
    ends_.emplace(a.end, i);
    bases_.insert(a.end.base);
  }
  for (const outputs::EntryPlace& e : a.way) ways_[e].insert(i);
}

void ArgumentTable::update(const std::vector<std::string>& arguments) {
  bool all = false;
  {
    Changes& c = changes();
    std::lock_guard<std::mutex> hold(c.lock);
    const uint64_t now = c.first + c.kept.size();
    if (!built_ || applied_ < c.first) {
      all = true;
      steps_->changed(std::nullopt);
    } else {
      for (uint64_t n = applied_; n < now && !all; n++) {
        const std::optional<outputs::EntryPlace>& change = c.kept[size_t(n - c.first)];
        steps_->changed(change);
        if (!change) {
          all = true;
          break;
        }
        if (const auto it = ways_.find(*change); it != ways_.end())
          for (const size_t i : it->second) dirty(i);
      }
    }
    applied_ = c.underWay.empty() ? now : std::min(now, *c.underWay.begin());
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
    }
  }
  if (all) {
    dirty_.clear();
    for (size_t i = 0; i < args_.size(); i++) {
      args_[i].dirty = true;
      dirty_.push_back(i);
    }
  }
  for (const size_t i : dirty_)
    if (args_[i].dirty) walk(i);
  dirty_.clear();
}

bool ArgumentTable::current(size_t i) const {
  const Arg& a = args_[i];
  const std::string plain = outputs::plain_name(a.name);
  // Each folder part of the name as far as the walk went, one look each:
  // the kernel follows that much of the name as the walk did.
  size_t end = plain[0] == '/' ? 1 : 0;
  for (const Check& was : a.checks) {
    end = plain.find('/', end);
    if (end == std::string::npos) return false;
    const Check now = checkOf(plain.substr(0, end).c_str());
    if (now.kind != was.kind || (now.kind == Check::kFolder && (now.dev != was.dev || now.ino != was.ino)))
      return false;
    end++;
  }
  return true;
}

std::string ArgumentTable::find(const outputs::EntryPlace& place, bool* end) {
  const auto same = [](const outputs::EntryPlace& a, const outputs::EntryPlace& b) { return !(a < b) && !(b < a); };
  // Two arguments at one entry: the first given, as a walk of them all.
  size_t first = args_.size();
  *end = false;
  if (!fresh_) {
    for (auto [it, stop] = places_.equal_range(place); it != stop; ++it) first = std::min(first, it->second);
    if (first < args_.size()) return args_[first].name;
    for (auto [it, stop] = ends_.equal_range(place); it != stop; ++it) first = std::min(first, it->second);
    *end = first < args_.size();
    return first < args_.size() ? args_[first].name : std::string();
  }
  // A running child may have moved the folders on the way of an argument
  // the table holds there: each is looked at along its way and walked anew
  // where a folder there changed; one whose chain of links ends there is
  // walked anew whatever its folders say (a link re-pointed changes no
  // folder).
  std::vector<size_t> there;
  for (auto [it, stop] = places_.equal_range(place); it != stop; ++it) there.push_back(it->second);
  for (const size_t i : there) {
    if (!current(i)) walk(i);
    const Arg& a = args_[i];
    if (a.placed && same(a.place, place)) first = std::min(first, i);
  }
  if (first < args_.size()) return args_[first].name;
  there.clear();
  for (auto [it, stop] = ends_.equal_range(place); it != stop; ++it) there.push_back(it->second);
  for (const size_t i : there) {
    walk(i);
    const Arg& a = args_[i];
    if (a.ends && same(a.end, place)) first = std::min(first, i);
  }
  *end = first < args_.size();
  return first < args_.size() ? args_[first].name : std::string();
}


std::string ArgumentTable::at(const std::vector<std::string>& arguments, dev_t dev, ino_t ino,
                              const std::string& base, bool* end) {
  std::string found;
  bool atEnd = false;
  Py_BEGIN_ALLOW_THREADS
  {
    std::lock_guard<std::mutex> hold(lock_);
    fresh_ = childrenRunning();
    update(arguments);
    found = find({dev, ino, base}, &atEnd);
  }
  Py_END_ALLOW_THREADS
  if (end) *end = atEnd;
  return found;
}

std::string ArgumentTable::named(const std::vector<std::string>& arguments, const std::string& name, bool follow,
                                 bool* end, NameSeen* seen) {
  if (end) *end = false;
  if (name.empty() || arguments.empty()) return std::string();
  const std::string plain = outputs::plain_name(outputs::anchored(name));
  // A folder's name ("x/", kept so by plain_name) is no argument's file,
  // however the rest of it reaches one: the kernel refuses to make or open
  // a file by it.
  if (plain.size() > 1 && plain.back() == '/') return std::string();
  const std::string base = plain.substr(plain.rfind('/') + 1);
  std::string found;
  bool atEnd = false;
  Py_BEGIN_ALLOW_THREADS
  {
    std::lock_guard<std::mutex> hold(lock_);
    fresh_ = childrenRunning();
    update(arguments);
    if (const auto it = plains_.find(plain); it != plains_.end()) {
      found = it->second;
    } else {
      // Most names a script uses are none of its arguments: the last name
      // tells at once, unless it is a link (followed) or a folder's ("..").
      bool maybe = base == ".." || bases_.count(base) != 0;
      if (!maybe && follow) {
        struct stat st {};
        const int err = ::lstat(name.c_str(), &st) == 0 ? 0 : errno;
        maybe = err == 0 && S_ISLNK(st.st_mode);
        if (seen) *seen = {true, err, st};
      }
      const std::vector<outputs::EntryPlace> reached =
          maybe ? outputs::reached_entries(name, follow) : std::vector<outputs::EntryPlace>();
      // Entry by entry as the name leads: an argument's own entry or the
      // end of its chain, whichever comes first.
      for (const outputs::EntryPlace& e : reached)
        if (found = find(e, &atEnd); !found.empty()) break;
    }
  }
  Py_END_ALLOW_THREADS
  if (end) *end = atEnd;
  return found;
}

std::string argumentAtDirFd(const ScriptFiles& files, PyObject* names, PyObject* file, PyObject* dirFd, bool follow,
                            bool* end) {
  if (end) *end = false;
  std::string spelled = pathText(file);
  if (spelled.empty()) return spelled;
  if (spelled[0] == '/') return argumentNamed(names, files, file, follow, end);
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
    std::string arg = files.table().at(files.arguments(), st.st_dev, st.st_ino, base, end);
    if (!arg.empty() || !follow) return arg;
    struct stat at;
    if (fstatat(fd, spelled.c_str(), &at, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(at.st_mode)) return std::string();
    std::string to(size_t(at.st_size > 0 && at.st_size < PATH_MAX ? at.st_size : PATH_MAX), '\0');
    const ssize_t n = readlinkat(fd, spelled.c_str(), to.data(), to.size());
    if (n <= 0) return std::string();
    to.resize(size_t(n));
    if (to[0] == '/') {
      PyObject* text = PyUnicode_DecodeFSDefault(to.c_str());
      const std::string named = text ? argumentNamed(names, files, text, true, end) : std::string();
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
  bool end = false;
  const std::string arg = argumentAtDirFd(files, names, call.get(pos, key), call.get(-1, fdKey), follow, &end);
  if (arg.empty()) return false;
  std::string name = arg;
  if (end && !follow) {
    // The argument's own name would lead the call to the link: it is given
    // the entry it reached, by the folder's present absolute name.
    const std::string spelled = pathText(call.get(pos, key));
    const int fd = descriptorOf(call.get(-1, fdKey));
    if (spelled[0] == '/') {
      name = spelled;
    } else {
      std::string folder(PATH_MAX, '\0');
      const ssize_t n = readlink(outputs::held::name_of(fd).c_str(), folder.data(), folder.size());
      struct stat by, held;
      if (n <= 0 || size_t(n) >= folder.size()) return false;
      folder.resize(size_t(n));
      // Only a name that reaches that very folder now (not a removed
      // one's "... (deleted)").
      if (folder[0] != '/' || ::stat(folder.c_str(), &by) != 0 || fstat(fd, &held) != 0 || by.st_dev != held.st_dev ||
          by.st_ino != held.st_ino)
        return false;
      name = outputs::held::join(folder, spelled);
    }
  }
  return call.setName(pos, key, name) && call.set(PY_SSIZE_T_MAX, fdKey, Py_NewRef(Py_None));
}

namespace {

// ---- Listings and folder removal.

// os.rmdir (pathlib's rmdir, shutil.rmtree's last step): a folder that
// holds nothing the script can see goes, as in plain Python. The earlier
// files the run keeps there (see keeps::FolderRemoval) are moved into the
// folder above first and go with it, as they would have gone in Python;
// they come back if the kernel's rmdir still fails. Anything else there (a
// file made meanwhile, another algorithm's output in progress) keeps the
// folder: the kernel says ENOTEMPTY.
PyObject* argumentRmdir(PyObject* self, PyObject* args, PyObject* kwargs) {
  const Hook h(self);
  const CallArgs call(args, kwargs);
  const ChangeAt changing(call, 0, "path", "dir_fd");
  const std::string spelled = pathText(call.get(0, "path"));
  int at = AT_FDCWD;
  if (call.given("dir_fd") && (at = descriptorOf(call.get(-1, "dir_fd"))) < 0) return call.call(h.real);
  const int folder =
      spelled.empty() ? -1 : openat(at, spelled.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  const int parent = folder < 0 ? -1 : openat(folder, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
  PyObject* out = nullptr;
  if (parent < 0) {
    out = call.call(h.real);
  } else if (const CreationHold hold(*h.files); hold) {
    keeps::FolderRemoval removal(folder, parent);
    out = call.call(h.real);
    removal.done(out != nullptr);
  }
  if (parent >= 0) ::close(parent);
  if (folder >= 0) ::close(folder);
  return out;
}

// The run's own files in one folder, as a listing leaves them out: every
// file the run made there or is making (the earlier files it keeps and
// their temporaries, its probes, another algorithm's temporaries). Each of
// them but a debug dump bears the run's prefix (".qvtmp-", ".qvkeep-"), and
// the run records each such name before it makes it (cleanup::note_making,
// make_temp): a name of that form read from the folder at any moment is
// known to the record by then, whichever thread made it, so one look-up of
// that name alone tells. The names known when the listing began are held
// here so that a folder full of the run's files costs one set look-up per
// entry of that form; a folder where the run made nothing costs a look at
// each entry's first character.
class RunFiles {
 public:
  // Of the folder of identity `st`.
  explicit RunFiles(const struct stat& st) : dev_(st.st_dev), ino_(st.st_ino) {
    for (std::string& base : cleanup::made_in(dev_, ino_)) add(std::move(base));
    for (outputs::FolderFile& f : outputs::run_files_in(dev_, ino_)) add(std::move(f.base));
  }
  // True when entry `name`, an ASCII str, is shown whatever the run made:
  // most names tell by their first character, at hand.
  bool plainlyShown(PyObject* name) const {
    return !unmarked_ && PyUnicode_CheckExact(name) && PyUnicode_IS_COMPACT_ASCII(name) &&
           static_cast<const char*>(PyUnicode_DATA(name))[0] != '.';
  }
  // True when entry `name` (a str or bytes, as read) is one of the run's
  // files; -1 with a Python error set.
  int hides(PyObject* name) {
    if (plainlyShown(name)) return 0;
    const bool text = PyUnicode_Check(name);
    if (text ? PyUnicode_GET_LENGTH(name) == 0 || PyUnicode_READ_CHAR(name, 0) != '.'
             : PyBytes_GET_SIZE(name) == 0 || PyBytes_AS_STRING(name)[0] != '.') {
      if (!unmarked_) return 0;
    }
    PyObject* encoded = nullptr;
    const char* data;
    Py_ssize_t size;
    if (!text) {
      data = PyBytes_AS_STRING(name);
      size = PyBytes_GET_SIZE(name);
    } else if (PyUnicode_IS_COMPACT_ASCII(name)) {
      data = static_cast<const char*>(PyUnicode_DATA(name));
      size = PyUnicode_GET_LENGTH(name);
    } else {
      if (!(encoded = PyUnicode_EncodeFSDefault(name))) return -1;
      data = PyBytes_AS_STRING(encoded);
      size = PyBytes_GET_SIZE(encoded);
    }
    const std::string base(data, size_t(size));
    Py_XDECREF(encoded);
    if (known_.count(base)) return 1;
    if (!marked(base)) return 0;
    // Made since the listing began: the record waits for a file being made.
    if (cleanup::made_there(dev_, ino_, base)) return 1;
    for (const outputs::FolderFile& f : outputs::run_files_in(dev_, ino_))
      if (f.base == base) return 1;
    return 0;
  }

 private:
  static bool marked(const std::string& base) {
    return base.compare(0, 7, ".qvtmp-") == 0 || base.compare(0, 8, ".qvkeep-") == 0;
  }
  void add(std::string base) {
    if (!marked(base)) unmarked_ = true;
    known_.insert(std::move(base));
  }
  dev_t dev_;
  ino_t ino_;
  std::unordered_set<std::string> known_;
  // A file of the run's without the prefix is among them (a debug dump):
  // every entry is looked up.
  bool unmarked_ = false;
};

// The folder a listing call reads: `target` a name (str, bytes, a
// path-like), a descriptor, or None for the working folder. False when it
// is none (the real call has said why, or lists something else).
bool listedFolder(PyObject* target, struct stat* st) {
  int rc = -1;
  if (!target || target == Py_None) {
    rc = ::stat(".", st);
  } else if (PyLong_Check(target)) {
    const int fd = descriptorOf(target);
    rc = fd >= 0 ? fstat(fd, st) : -1;
  } else {
    PyObject* bytes = nullptr;
    if (PyUnicode_FSConverter(target, &bytes)) {
      rc = ::stat(PyBytes_AS_STRING(bytes), st);
      Py_DECREF(bytes);
    } else {
      PyErr_Clear();
    }
  }
  return rc == 0 && S_ISDIR(st->st_mode);
}

// os.scandir's iterator for the script: the real one, each entry left out
// as it is read when it is one of the run's files. The real iterator reads
// the folder as it goes, so an entry the run makes while the script is
// still reading (a claim by another of its threads) is met here as well
// and judged then. What the script may do with the real one it may do with
// this: iterate, close, use it in a with statement.
struct ShownScan {
  PyObject_HEAD
  PyObject* real;
  iternextfunc next;  // the real one's
  RunFiles* run;
  // The type of the entries met so far, and where it keeps an entry's
  // name (-1: asked by attribute).
  PyTypeObject* entryType;
  Py_ssize_t nameAt;
};

// Where a DirEntry of type `type` keeps its name, by the type's own member
// table: read there directly, for every entry a listing reads. -1: asked
// by attribute.
Py_ssize_t entryNameAt(PyTypeObject* type) {
  for (const PyMemberDef* m = type->tp_members; m && m->name; m++)
    if (std::strcmp(m->name, "name") == 0 && m->type == T_OBJECT_EX) return m->offset;
  return -1;
}

PyObject* scanNext(PyObject* self) {
  ShownScan* s = reinterpret_cast<ShownScan*>(self);
  for (;;) {
    PyObject* entry = s->next(s->real);
    if (!entry) return nullptr;
    if (Py_TYPE(entry) != s->entryType) {
      s->entryType = Py_TYPE(entry);
      s->nameAt = entryNameAt(s->entryType);
    }
    const Py_ssize_t at = s->nameAt;
    PyObject* name = at >= 0 ? *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(entry) + at) : nullptr;
    if (name && s->run->plainlyShown(name)) [[likely]]
      return entry;
    PyObject* asked = name ? nullptr : PyObject_GetAttrString(entry, "name");
    if (!name) name = asked;
    const int hidden = !name ? -1 : (PyUnicode_Check(name) || PyBytes_Check(name)) ? s->run->hides(name) : 0;
    Py_XDECREF(asked);
    if (hidden == 0) return entry;
    Py_DECREF(entry);
    if (hidden < 0) return nullptr;
  }
}

void scanDealloc(PyObject* self) {
  ShownScan* s = reinterpret_cast<ShownScan*>(self);
  delete s->run;
  Py_XDECREF(s->real);
  Py_TYPE(self)->tp_free(self);
}

PyObject* scanClose(PyObject* self, PyObject*) {
  return PyObject_CallMethod(reinterpret_cast<ShownScan*>(self)->real, "close", nullptr);
}
PyObject* scanEnter(PyObject* self, PyObject*) { return Py_NewRef(self); }
PyObject* scanExit(PyObject* self, PyObject*) {
  PyObject* closed = scanClose(self, nullptr);
  if (!closed) return nullptr;
  Py_DECREF(closed);
  Py_RETURN_FALSE;
}

PyMethodDef kScanMethods[] = {
    {"close", scanClose, METH_NOARGS, nullptr},
    {"__enter__", scanEnter, METH_NOARGS, nullptr},
    {"__exit__", scanExit, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject kShownScanType = [] {
  PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
  t.tp_name = "posix.ScandirIterator";
  t.tp_basicsize = sizeof(ShownScan);
  t.tp_dealloc = scanDealloc;
  t.tp_flags = Py_TPFLAGS_DEFAULT;
  t.tp_iter = PyObject_SelfIter;
  t.tp_iternext = scanNext;
  t.tp_methods = kScanMethods;
  return t;
}();

// os.scandir (posix's too, so glob, pathlib, os.walk, os.fwalk and shutil,
// by name and by descriptor): the real iterator, through ShownScan where
// the listing may meet a file of the run's. Not refused once the script's
// segment has ended: a thread it left running lists folders as before, and
// sees them as they stand.
PyObject* shownScandir(PyObject* self, PyObject* args, PyObject* kwargs) {
  const Hook h(self);
  PyObject* real = PyObject_Call(h.real, args, kwargs);
  if (!real || h.files->ended() || !Py_TYPE(real)->tp_iternext) return real;
  const CallArgs call(args, kwargs);
  struct stat st;
  if (!listedFolder(call.get(0, "path"), &st)) return real;
  ShownScan* s = PyObject_New(ShownScan, &kShownScanType);
  if (!s) {
    Py_DECREF(real);
    return nullptr;
  }
  s->real = real;
  s->next = Py_TYPE(real)->tp_iternext;
  s->run = nullptr;
  s->entryType = nullptr;
  s->nameAt = -1;
  try {
    s->run = new RunFiles(st);
  } catch (const std::bad_alloc&) {
    Py_DECREF(s);
    return PyErr_NoMemory();
  }
  return reinterpret_cast<PyObject*>(s);
}

// os.listdir (posix's too): the real listing, the run's files left out.
// The folder is read whole first and judged after, so every name of the
// run's it read is recorded by then.
PyObject* shownListdir(PyObject* self, PyObject* args, PyObject* kwargs) {
  const Hook h(self);
  PyObject* names = PyObject_Call(h.real, args, kwargs);
  if (!names || h.files->ended() || !PyList_Check(names)) return names;
  const CallArgs call(args, kwargs);
  struct stat st;
  if (!listedFolder(call.get(0, "path"), &st)) return names;
  std::optional<RunFiles> run;
  try {
    run.emplace(st);
  } catch (const std::bad_alloc&) {
    Py_DECREF(names);
    return PyErr_NoMemory();
  }
  PyObject* shown = PyList_New(0);
  for (Py_ssize_t i = 0; shown && i < PyList_GET_SIZE(names); i++) {
    PyObject* name = PyList_GET_ITEM(names, i);
    const int hidden = run->hides(name);
    if (hidden < 0 || (hidden == 0 && PyList_Append(shown, name) != 0)) Py_CLEAR(shown);
  }
  Py_DECREF(names);
  return shown;
}

#define QV_LISTING(name, fn) \
  {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)), METH_VARARGS | METH_KEYWORDS, nullptr}

HookSpot kFolderHooks[] = {
    {"os", "rmdir", QV_HOOK("rmdir", argumentRmdir), "os.rmdir"},
    {"os", "listdir", QV_LISTING("listdir", shownListdir), "os.listdir"},
    {"os", "scandir", QV_LISTING("scandir", shownScandir), "os.scandir"},
};

}  // namespace

bool installFolderHooks(PyObject* names, PyObject* owner) {
  // The iterator's type serves every interpreter (the lock is the one all
  // of them share).
  if (!(kShownScanType.tp_flags & Py_TPFLAGS_READY) && PyType_Ready(&kShownScanType) != 0) return false;
  PyObject* os = PyImport_ImportModule("os");
  const bool ok = os && installHooks(os, kFolderHooks, names, owner);
  Py_XDECREF(os);
  return ok;
}

}  // namespace pyscript
