/*
 * Turns one table of options into what getopt_long needs, steps through an argument list one
 * option per call, and prints the help from the same table. The short and long forms are caches
 * built by the first parse() and dropped whenever the table grows. Arguments of options marked as
 * files also go to a process-wide hook, which a scope object installs and puts back. The scan
 * position lives in getopt's globals, so two argument lists cannot be parsed in turns.
 */
#include "base/option_set.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace {
OptionSet::FileHook& file_hook() {
  static OptionSet::FileHook hook;
  return hook;
}
}  // namespace

// Scopes nest: each keeps the hook it displaced, so they must end in the reverse order of their
// making.
OptionSet::FileHookScope::FileHookScope(FileHook hook) : previous_(std::move(file_hook())) {
  file_hook() = std::move(hook);
}

OptionSet::FileHookScope::~FileHookScope() { file_hook() = std::move(previous_); }

OptionSet::OptionSet(const struct option* longOptions) {
  for (const struct option* o = longOptions; o && o->name; ++o) {
    options_.push_back({o->name, o->has_arg, static_cast<char>(o->val & 0xff), nullptr});
  }
}

void OptionSet::add(const Option& option) {
  options_.push_back(option);
  clearCache();
}

void OptionSet::addAll(const Option* table) {
  for (const Option* o = table; o && o->name; ++o) options_.push_back(*o);
  clearCache();
}

// An empty longOptions_ also makes the next parse() start again at the first argument, so options
// are added before a scan, not during it.
void OptionSet::clearCache() {
  shortOptions_.clear();
  longOptions_.clear();
}

int OptionSet::parse(int argc, char** argv, int* longIndex) {
  if (longOptions_.empty()) {
    // A leading ':' would change getopt's error reporting; the table never
    // needs it, so the string is only letters and colons.
    for (const Option& o : options_) {
      if (!o.letter) continue;
      shortOptions_ += o.letter;
      if (o.argument == required_argument) shortOptions_ += ":";
      else if (o.argument == optional_argument) shortOptions_ += "::";
    }
    for (const Option& o : options_) longOptions_.push_back({o.name, o.argument, nullptr, o.letter});
    // The closing null entry keeps the cache non-empty even for an empty table, so later calls
    // continue the scan.
    longOptions_.push_back({nullptr, 0, nullptr, 0});
    // 0 rather than 1: glibc then also re-initialises its internal scan
    // state, which matters when a second argument list is parsed.
    optind = 0;
  }
  int index = -1;
  const int c = getopt_long(argc, argv, shortOptions_.c_str(), longOptions_.data(), &index);
  // Left untouched for a short option, so the caller presets it.
  if (longIndex && index >= 0) *longIndex = index;
  if (c == -1 || c == '?' || c == ':' || !file_hook()) return c;
  // A long option's index is set; a short one is found by its letter.
  const Option* o = nullptr;
  if (index >= 0 && size_t(index) < options_.size()) o = &options_[size_t(index)];
  for (size_t i = 0; !o && i < options_.size(); ++i)
    if (options_[i].letter && options_[i].letter == c) o = &options_[i];
  if (o && o->file != kNoFile && optarg) file_hook()(*o, optarg);
  return c;
}

void OptionSet::print(FILE* out, const char* title) const {
  if (title) std::fprintf(out, "%s\n", title);
  for (const Option& o : options_) {
    if (!o.help) continue;
    int n = o.letter ? std::fprintf(out, "  -%c, --%s", o.letter, o.name)
                     : std::fprintf(out, "      --%s", o.name);
    // Help starts at column 24: "  -o, --out" is 11 wide and gets 13 spaces, while 24 or more
    // moves the help to its own line.
    if (n > 23) {
      std::fputc('\n', out);
      n = 0;
    }
    std::fprintf(out, "%*s", 24 - n, "");
    const char* line = o.help;
    bool first = true;
    for (;;) {
      const char* nl = std::strchr(line, '\n');
      const int len = nl ? int(nl - line) : int(std::strlen(line));
      if (!first) std::fprintf(out, "%24s", "");
      std::fprintf(out, "%.*s\n", len, line);
      first = false;
      if (!nl || !nl[1]) break;
      line = nl + 1;
    }
  }
}

const char* OptionSet::rejectedWord(int argc, char** argv) {
  // getopt has moved past the word it rejected.
  int i = optind - 1;
  if (i < 1 || i >= argc) return "";
  return argv[i];
}

int32_t OptionSet::intValue(const std::string& algo, const char* option, const char* text) {
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(text, &end, 10);
  const bool sign = text[0] == '-' || text[0] == '+';
  // The digit test refuses what strtoll lets through, such as " 5" or an empty text; "12x" fails
  // on *end and 2147483648 on the range.
  if (!(text[sign ? 1 : 0] >= '0' && text[sign ? 1 : 0] <= '9') || end == text || *end || errno || v < INT32_MIN || v > INT32_MAX)
    throw std::invalid_argument(algo + ": invalid value for --" + option + ": " + text);
  return int32_t(v);
}
