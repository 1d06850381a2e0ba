// The names a writer claims only once the run is under way (a script's
// arguments, claimed at their first write): which folder entry each reached
// and what stood there when the script was loaded, and which folder entries
// a name reaches now (see note_name in output_file.h).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "output/held_folders.h"
#include "base/never_destroyed.h"
#include "output/name_walk.h"
#include "output/output_file.h"
#include "output/output_registry.h"

namespace outputs {

namespace {

// What note_name() saw for a name (set at set-up, read by the claims that
// come later, on any thread).
struct Noted {
  // The folder entry the name reached (dirDev 0: its folder did not exist),
  // the links on the way and where the chain ended, each with what stood
  // there.
  walking::Entry given;
  std::vector<walking::Entry> links;
  walking::Entry end;
};
NeverDestroyed<std::mutex> g_noted_lock_store;
std::mutex& g_noted_lock = *g_noted_lock_store;
NeverDestroyed<std::unordered_map<std::string, Noted>> g_noted_store;
std::unordered_map<std::string, Noted>& g_noted = *g_noted_store;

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

}  // namespace detail

std::vector<EntryPlace> reached_entries(const std::string& name, bool follow_last) {
  std::vector<EntryPlace> out;
  if (name.empty()) return out;
  const walking::Walked w = walking::walk(name, follow_last, walking::Walk::kLook);
  const auto add = [&out](const walking::Entry& e) {
    if (e.dirDev != 0 && !e.base.empty()) out.push_back({e.dirDev, e.dirIno, e.base});
  };
  add(w.given);
  if (follow_last) {
    for (const walking::Entry& link : w.links) add(link);
    add(w.end);
  }
  return out;
}

bool argument_place(const std::string& path, EntryPlace* place) {
  const walking::Walked w = walking::walk(path, false, walking::Walk::kLook);
  if (w.given.dirDev == 0 || w.given.base.empty()) return false;
  *place = {w.given.dirDev, w.given.dirIno, w.given.base};
  return true;
}

void written_in_place(const std::string& path) {
  std::vector<int> holds;
  {
    Registry& r = registry();
    std::lock_guard<std::recursive_mutex> lock(r.mutex);
    OutputFile* e = r.find(path);
    if (!e || e->direct) return;
    std::vector<OutputFile*> records{e};
    for (const int i : e->indexes) records.push_back(r.entries[size_t(i)].get());
    for (OutputFile* f : records) {
      holds.insert(holds.end(), f->holds.begin(), f->holds.end());
      f->holds.clear();
      if (!f->inPlace) r.inPlace++;
      f->inPlace = true;
    }
  }
  for (const int fd : holds) held::let_go(fd);
}

}  // namespace outputs
