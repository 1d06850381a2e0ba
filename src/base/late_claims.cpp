// The names a writer claims only once the run is under way (a script's
// arguments, claimed at their first write): what stood at each when the
// script was loaded, and which folder entry each is, whatever spelling the
// script uses later (see note_name in output_file.h).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/name_walk.h"
#include "base/output_file.h"
#include "base/output_registry.h"

namespace outputs {

namespace {

// What note_name() saw at a name (set at set-up, read by the claims that
// come later, on any thread).
struct Noted {
  // The end of its chain of links, the links on the way, and what stood at
  // the end.
  std::string target;
  std::vector<std::string> links;
  Seen seen;
  // The folder entry the name reaches: its folder's identity and its last
  // name, when that folder existed (`located`); and the name made absolute
  // as written, for a spelling that cannot be walked now.
  bool located = false;
  dev_t dirDev = 0;
  ino_t dirIno = 0;
  std::string base;
  std::string abs;
};
std::mutex& g_noted_lock = *new std::mutex;
std::unordered_map<std::string, Noted>& g_noted = *new std::unordered_map<std::string, Noted>;

bool same_seen(const Seen& a, const Seen& b) {
  return a.any == b.any && (!a.any || (a.dev == b.dev && a.ino == b.ino && a.type == b.type));
}

// The runner made it (its own processes: a script's subprocess): whatever it
// is, it is the runner's to write.
bool runners(const struct stat& st) { return st.st_uid == geteuid(); }

bool same_entry(const walking::Entry& e, const Noted& n) {
  return n.located && e.dirDev == n.dirDev && e.dirIno == n.dirIno && e.dirDev != 0 &&
         detail::base_of(e.abs) == n.base;
}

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
  const walking::Walked w = walking::walk(path);
  // Messages about it give its folders as the user spelled them.
  for (const walking::Entry& link : w.links) {
    n.links.push_back(link.abs);
    walking::note_folder(link);
  }
  walking::note_folder(w.end);
  if (!w.refusal.empty() && !w.links.empty()) {
    // The chain is not followed past a link the shared-folder rule refuses:
    // that link is what stands there.
    n.target = n.links.back();
    n.links.pop_back();
    struct stat st;
    if (lstat(n.target.c_str(), &st) == 0) n.seen = detail::seen_of(st);
  } else {
    n.target = w.end.abs;
    if (w.found) n.seen = detail::seen_of(w.st);
  }
  if (!w.given.abs.empty() && w.given.dirDev != 0) {
    n.located = true;
    n.dirDev = w.given.dirDev;
    n.dirIno = w.given.dirIno;
    n.base = detail::base_of(w.given.abs);
  }
  n.abs = plain_name(walking::anchored(path));
  std::lock_guard<std::mutex> hold(g_noted_lock);
  g_noted.emplace(path, std::move(n));
}

std::string argument_reached(const std::string& name, const std::vector<std::string>& arguments, bool follow_last) {
  if (name.empty() || arguments.empty()) return std::string();
  std::vector<std::pair<std::string, Noted>> noted;
  {
    std::lock_guard<std::mutex> hold(g_noted_lock);
    for (const std::string& arg : arguments) {
      const auto it = g_noted.find(arg);
      if (it != g_noted.end()) noted.emplace_back(arg, it->second);
    }
  }
  if (noted.empty()) return std::string();
  const std::string abs = plain_name(walking::anchored(name));
  for (const auto& [arg, n] : noted)
    if (n.abs == abs) return arg;
  // A folder's name ("x/", kept so by plain_name) is no argument's file,
  // however the rest of it reaches one: the kernel refuses to make or open
  // a file by it.
  if (abs.size() > 1 && abs.back() == '/') return std::string();
  // Most names a script uses are none of its arguments: the last name tells
  // at once, unless it is a link (followed) or a folder's ("..").
  const std::string base = detail::base_of(plain_name(name));
  if (base != ".." && base != "." &&
      std::none_of(noted.begin(), noted.end(), [&](const auto& a) { return a.second.base == base; })) {
    struct stat st;
    if (!follow_last || lstat(name.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::string();
  }
  const walking::Walked w = walking::walk(name, follow_last);
  std::vector<const walking::Entry*> met{&w.given};
  if (follow_last) {
    for (const walking::Entry& link : w.links) met.push_back(&link);
    met.push_back(&w.end);
  }
  for (auto& [arg, n] : noted) {
    if (!n.located) {
      // Its folder did not exist at load: the entry its name reaches now.
      const walking::Walked now = walking::walk(arg, false);
      if (now.given.dirDev == 0) continue;
      n.located = true;
      n.dirDev = now.given.dirDev;
      n.dirIno = now.given.dirIno;
      n.base = detail::base_of(now.given.abs);
    }
    for (const walking::Entry* e : met)
      if (same_entry(*e, n)) return arg;
  }
  return std::string();
}

std::string late_claim_refusal(const std::string& path, bool claimed) {
  Noted was;
  {
    std::lock_guard<std::mutex> hold(g_noted_lock);
    const auto it = g_noted.find(path);
    if (it == g_noted.end()) return std::string();
    was = it->second;
  }
  Noted now;
  const OutputFile* e = nullptr;
  if (claimed) {
    std::lock_guard<std::recursive_mutex> lock(registry().mutex);
    e = registry().find(path);
    if (e && !e->direct) {
      now.target = e->target;
      now.links = e->links;
      now.seen = e->seen;
    }
  }
  if (!e || e->direct) {
    // Looked at as a claim looks: a link another user made in a shared
    // folder (of the name's folders or of its chain) is never followed,
    // whenever it was made, nor is another user's FIFO, socket or device
    // there written (the claim refuses them too, but a script could catch
    // that).
    const walking::Walked w = walking::walk(path);
    if (w.kernel) return "cannot write output " + path + ": " + w.refusal;
    if (!w.refusal.empty()) return w.refusal;
    if (w.found && walking::is_stream(w.st.st_mode) && w.foreign)
      return walking::foreign_stream(w.end.spelled, w.st.st_mode);
    now.target = w.end.abs;
    for (const walking::Entry& link : w.links) {
      now.links.push_back(link.abs);
      walking::note_folder(link);
    }
    walking::note_folder(w.end);
    if (w.found) now.seen = detail::seen_of(w.st);
  }
  if (now.target == was.target && now.links == was.links && same_seen(now.seen, was.seen)) return std::string();
  // Something was put along the chain since set-up: each link and the file
  // it ends at must be the runner's own.
  struct stat st;
  for (const std::string& link : now.links) {
    if (std::find(was.links.begin(), was.links.end(), link) != was.links.end()) continue;
    if (lstat(link.c_str(), &st) == 0 && !runners(st))
      return walking::shown(link) +
             " is a link another user made there during the run: not followed (write to a folder only you can "
             "write)";
  }
  if (!now.seen.any || (now.target == was.target && same_seen(now.seen, was.seen))) return std::string();
  // What the claim recorded must still be there, and be the runner's.
  const bool same = lstat(now.target.c_str(), &st) == 0 && same_seen(now.seen, detail::seen_of(st));
  if (same && runners(st)) return std::string();
  return walking::shown(now.target) + " is " + walking::kind_of(now.seen.type) +
         " another user made there during the run: not written (write to a folder only you can write)";
}

}  // namespace outputs
