/*
 * Gathers the literal formats that ERRFMT places in a linker section and turns a format into the
 * text to show. The first lookup or report builds one catalogue, const from then on, so later
 * calls read it without a lock. A lookup returns the coded text of the format, or else the format
 * behind "Error: " in a buffer of the calling thread. The report prints coded texts first, then
 * registered formats that have no code.
 */
#include "base/error_format.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/strhash.h"

extern "C" {
// Bounds of the registration section, provided by the linker.
extern const qv_errfmt_detail::Entry __start_qv_errfmt[] __attribute__((weak));
// Weak, so a program with no registered format still links: both bounds are then null, which the
// constructor tests.
extern const qv_errfmt_detail::Entry __stop_qv_errfmt[] __attribute__((weak));
}

namespace {

struct TextHash {
  size_t operator()(const std::string& s) const { return qv::string_hash131(s); }
};

// Coded replacement texts: "<code>) <message>". This build defines none; the
// mechanism is kept so a coded table can be compiled in without touching
// call sites.
const char* const kCodedTexts[] = {nullptr};

class ErrorFormatCatalog {
 public:
  ErrorFormatCatalog() {
    for (const char* const* p = kCodedTexts; *p; ++p) {
      const char* entry = *p;
      const char* paren = std::strchr(entry, ')');
      if (!paren || !paren[1]) continue;
      // The key starts two characters past the parenthesis, so "12) Fork failed" is found by "Fork
      // failed", while the value stays the whole entry.
      coded_[std::string(paren + 2)] = entry;
    }
    if (__start_qv_errfmt && __stop_qv_errfmt) {
      for (const auto* e = __start_qv_errfmt; e < __stop_qv_errfmt; ++e) {
        if (e->format) ++registry_[e->format];
      }
    }
  }

  const char* coded(const char* format) const {
    if (coded_.empty()) return nullptr;
    auto it = coded_.find(format);
    return it == coded_.end() ? nullptr : it->second;
  }

  void print(FILE* out) const;

 private:
  std::unordered_map<std::string, int, TextHash> registry_;
  std::unordered_map<std::string, const char*, TextHash> coded_;
};

// Built on first use so that lookups from other static initialisers are safe.
const ErrorFormatCatalog& catalog() {
  static const ErrorFormatCatalog c;
  return c;
}

struct CaseLess {
  bool operator()(const std::string& a, const std::string& b) const {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
  }
};

// Reads the first run of digits in the text, so "12) Fork failed" gives 12; a text without a digit
// gives -1, the group print() uses for uncoded formats.
long code_of(const char* text) {
  const char* p = text;
  while (*p && !(*p >= '0' && *p <= '9')) ++p;
  if (!*p) return -1;
  return std::strtol(p, nullptr, 10);
}

// Levenshtein distance in two rows: prev[j] is the distance from the first i-1 characters of a to
// the first j of b. For "ab" and "b" the rows run 0 1, then 1 1, then 2 1, so the result is 1.
size_t edit_distance(const std::string& a, const std::string& b) {
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t sub = prev[j - 1] + (a[i - 1] != b[j - 1]);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
    }
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

int match_top() {
  static const int n = [] {
    const char* v = std::getenv("match_error_format_top");
    if (!v) return 1;
    // Text that is not a number gives 0, which print() takes as no suggestions.
    return std::atoi(v);
  }();
  return n;
}

void ErrorFormatCatalog::print(FILE* out) const {
  std::map<long, std::set<std::string, CaseLess>> groups;
  for (const auto& [msg, full] : coded_) groups[code_of(full)].insert(msg);
  std::vector<std::pair<std::string, int>> regs(registry_.begin(), registry_.end());
  // Highest call-site count first: a group's set ignores case and keeps the first spelling
  // inserted, so the most used one is printed.
  std::stable_sort(regs.begin(), regs.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  for (const auto& [fmt, count] : regs) {
    if (!coded_.count(fmt)) groups[-1].insert(fmt);
  }
  for (const auto& [code, texts] : groups) {
    if (code < 0) continue;
    for (const auto& t : texts) std::fprintf(out, "%ld\t%s", code, t.c_str());
  }
  const int top = match_top();
  for (const auto& [code, texts] : groups) {
    if (code >= 0) continue;
    for (const auto& t : texts) {
      std::fprintf(out, "%ld\t%s", code, t.c_str());
      if (top <= 0 || coded_.empty()) continue;
      std::map<size_t, std::string> nearest;  // distance -> last text found
      for (const auto& [msg, full] : coded_) nearest[edit_distance(t, msg)] = msg;
      int shown = 0;
      for (const auto& [d, msg] : nearest) {
        if (shown++ >= top) break;
        std::fprintf(stderr, "???\t%s", msg.c_str());
      }
    }
  }
}

}  // namespace

const char* lookup_error_format(const char* format) {
  if (const char* c = catalog().coded(format)) return c;
  static thread_local char buffer[4096];
  // Seven characters of prefix, at most 4088 of the format and the NUL fill the 4096 bytes
  // exactly.
  std::snprintf(buffer, sizeof buffer, "Error: %.4088s", format);
  return buffer;
}

void print_error_formats(FILE* out) { catalog().print(out); }

void print_fork_failed() { std::fputs(ERRFMT("Fork failed\n"), stderr); }

std::string with_explanation(const std::string& message, const std::string& explanation) {
  std::string text = message;
  // The empty test comes first because back() needs a character; an empty message becomes a lone
  // line end.
  if (text.empty() || text.back() != '\n') text += '\n';
  if (explanation.empty()) return text;
  text += explanation;
  if (text.back() != '\n') text += '\n';
  return text;
}

void print_with_explanation(FILE* out, const std::string& message, const std::string& explanation) {
  const std::string text = with_explanation(message, explanation);
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}
