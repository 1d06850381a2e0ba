// The names a writer claims only once the run is under way (a script's
// arguments, claimed at their first write): which folder entry each reached
// and what stood there when the script was loaded, which entry each claim
// found, and which argument another spelling reaches (see note_name in
// output_file.h).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/held_folders.h"
#include "base/name_walk.h"
#include "base/output_file.h"
#include "base/output_registry.h"

namespace outputs {

namespace {

// What note_name() saw for a name (set at set-up, read and updated by the
// claims that come later, on any thread).
struct Noted {
  // The folder entry the name reached (dirDev 0: its folder did not exist),
  // the links on the way and where the chain ended, each with what stood
  // there; once claimed, `given` is the entry the claim found.
  walking::Entry given;
  std::vector<walking::Entry> links;
  walking::Entry end;
  bool claimed = false;
  // The name as written, from the start folder: the spelling that needs no
  // walk to match.
  std::string plain;
};
std::mutex& g_noted_lock = *new std::mutex;
std::unordered_map<std::string, Noted>& g_noted = *new std::unordered_map<std::string, Noted>;

// The same file as stood there: the same identity and type.
bool same_file(const walking::Entry& a, const walking::Entry& b) {
  return a.found == b.found &&
         (!a.found || (a.st.st_dev == b.st.st_dev && a.st.st_ino == b.st.st_ino &&
                       (a.st.st_mode & S_IFMT) == (b.st.st_mode & S_IFMT)));
}

// The runner made it (its own processes: a script's subprocess): whatever it
// is, it is the runner's to write.
bool runners(const struct stat& st) { return st.st_uid == geteuid(); }

// How a message names entry `e` of the claim's walk: as the script's name
// leads to it.
std::string shown_entry(const walking::Entry& e) { return e.spelled; }

}  // namespace

std::string plain_name(const std::string& path) {
  std::string out = !path.empty() && path[0] == '/' ? "/" : "";
  for (size_t at = 0; at < path.size();) {
    size_t next = path.find('/', at);
    if (next == std::string::npos) next = path.size();
    if (next > at && path.compare(at, next - at, ".") != 0) {
      if (!out.empty() && out.back() != '/') out += '/';
      out.append(path, at, next - at);
    }
    at = next + 1;
  }
  if (out.empty()) return ".";
  // A name that ends as a folder's keeps a '/': "x/" is no spelling of x.
  const bool folder = path.back() == '/' || (path.size() >= 2 && path.compare(path.size() - 2, 2, "/.") == 0);
  if (folder && out.back() != '/' && out != ".") out += '/';
  return out;
}

void note_name(const std::string& path) {
  if (path.empty() || detail::own_descriptor(path) >= 0) return;
  Noted n;
  // A look: nothing is held for a name the script may never write.
  walking::Walked w = walking::walk(path, true, walking::Walk::kLook);
  n.given = std::move(w.given);
  n.links = std::move(w.links);
  if (!w.refusal.empty() && !n.links.empty()) {
    // The chain is not followed past a link the shared-folder rule refuses:
    // that link is what stands there.
    n.end = std::move(n.links.back());
    n.links.pop_back();
  } else {
    n.end = std::move(w.end);
    n.end.found = w.found;
    if (w.found) n.end.st = w.st;
  }
  n.plain = plain_name(held::anchored(path));
  std::lock_guard<std::mutex> hold(g_noted_lock);
  g_noted.emplace(path, std::move(n));
}

namespace detail {

bool noted(const std::string& path) {
  std::lock_guard<std::mutex> hold(g_noted_lock);
  return g_noted.count(path) != 0;
}

std::string late_refusal(const std::string& path, const walking::Walked& w) {
  Noted was;
  {
    std::lock_guard<std::mutex> hold(g_noted_lock);
    const auto it = g_noted.find(path);
    if (it == g_noted.end()) return std::string();
    was = it->second;
  }
  // A folder reached anew (renamed, re-made, re-linked since) is judged as
  // set-up judges a name: the claim does that.
  if (!was.given.same_place(w.given)) return std::string();
  // The entry the name reached at load: what stands there and along its
  // chain now must be what stood there then, or the runner's own.
  for (const walking::Entry& link : w.links) {
    const bool known = std::any_of(was.links.begin(), was.links.end(), [&](const walking::Entry& l) {
      return l.same_place(link) && same_file(l, link);
    }) || (was.end.same_place(link) && same_file(was.end, link));
    if (!known && link.found && !runners(link.st))
      return shown_entry(link) +
             " is a link another user made there during the run: not followed (write to a folder only you can write)";
  }
  if (!w.found) return std::string();
  walking::Entry now = w.end;
  now.found = true;
  now.st = w.st;
  if (was.end.same_place(now) && same_file(was.end, now)) return std::string();
  if (runners(w.st)) return std::string();
  return shown_entry(now) + " is " + walking::kind_of(w.st.st_mode & S_IFMT) +
         " another user made there during the run: not written (write to a folder only you can write)";
}

void note_claimed(const std::string& path, const walking::Entry& given) {
  std::lock_guard<std::mutex> hold(g_noted_lock);
  const auto it = g_noted.find(path);
  if (it == g_noted.end()) return;
  it->second.given = given;
  it->second.claimed = true;
}

}  // namespace detail

std::string argument_reached(const std::string& name, const std::vector<std::string>& arguments, bool follow_last) {
  if (name.empty() || arguments.empty()) return std::string();
  // What the comparisons need of each argument's record, copied out of the
  // lock: most calls are settled by the spelling or the last name alone.
  struct Candidate {
    const std::string* arg;
    std::string base;
    bool claimed;
    walking::Entry given;  // filled only for a claimed argument whose last name matches
  };
  const std::string plain = plain_name(held::anchored(name));
  // A folder's name ("x/", kept so by plain_name) is no argument's file,
  // however the rest of it reaches one: the kernel refuses to make or open
  // a file by it.
  const bool folderName = plain.size() > 1 && plain.back() == '/';
  const std::string base = detail::base_of(plain_name(name));
  const bool anyBase = base == ".." || base == ".";
  std::vector<Candidate> noted;
  {
    std::lock_guard<std::mutex> hold(g_noted_lock);
    for (const std::string& arg : arguments) {
      const auto it = g_noted.find(arg);
      if (it == g_noted.end()) continue;
      const Noted& n = it->second;
      if (n.plain == plain) return arg;
      noted.push_back({&arg, n.given.base.empty() ? detail::base_of(n.plain) : n.given.base, n.claimed, {}});
      if (n.claimed) noted.back().given = n.given;
    }
  }
  if (noted.empty() || folderName) return std::string();
  // Most names a script uses are none of its arguments: the last name tells
  // at once, unless it is a link (followed) or a folder's ("..").
  if (!anyBase && std::none_of(noted.begin(), noted.end(), [&](const Candidate& c) { return c.base == base; })) {
    struct stat st;
    if (!follow_last || ::lstat(name.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::string();
  }
  // Looks, holding nothing: a name the script only reads or asks about is
  // none of the run's.
  const walking::Walked w = walking::walk(name, follow_last, walking::Walk::kLook);
  std::vector<const walking::Entry*> met{&w.given};
  if (follow_last) {
    for (const walking::Entry& link : w.links) met.push_back(&link);
    met.push_back(&w.end);
  }
  for (const Candidate& c : noted) {
    if (std::none_of(met.begin(), met.end(), [&](const walking::Entry* e) { return e->base == c.base; })) continue;
    walking::Entry place = c.given;
    if (!c.claimed) {
      // Not claimed yet: the entry its own name reaches now.
      walking::Walked now = walking::walk(*c.arg, false, walking::Walk::kLook);
      place = std::move(now.given);
    }
    for (const walking::Entry* e : met)
      if (e->same_place(place)) return *c.arg;
  }
  return std::string();
}

}  // namespace outputs
