#include "algo/algo.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "output/cleanup_registry.h"
#include "base/error_format.h"
#include "output/held_folders.h"
#include "output/index_names.h"
#include "base/option_set.h"
#include "output/output_file.h"
#include "base/strfmt.h"
#include "readdata/io/iohandle.h"

std::string algoCommandLine(const DriverContext* context, int argc, char** argv) {
  std::string cl = context ? context->cmdline : std::string();
  cl += " --algo";
  for (int i = 0; i < argc; i++) {
    cl += ' ';
    cl += argv[i];
  }
  return cl;
}

void RunStatistics::print(FILE* out) const {
  for (const auto& [name, values] : entries_) {
    std::fprintf(out, "%s:", name.c_str());
    for (const auto& v : values) std::fprintf(out, " %s", v.c_str());
    std::fputc('\n', out);
  }
}

Algo::Algo(DriverContext* context, const char* name, int32_t modes)
    : context(context), name(name ? name : ""), modeMask(modes) {
  if (context && context->mode == kModeHelp) modeMask |= int32_t(1u << 31);
  if (context) {
    words = context->algoWords;
    flags = context->algoFlags;
  }
}

void Algo::init() {
  const int mode = context ? context->mode : kModeNonTraversal;
  if (modeMask & int32_t(1u << (unsigned(mode) % 32))) return;
  char text[256];
  if (mode > 2 || mode < 0) {
    std::snprintf(text, sizeof text, "Algo %s unknown mode %d", name.c_str(), mode);
  } else {
    static const char* const kModeNames[] = {"traversal", "sharded traversal", "non-traversal"};
    std::snprintf(text, sizeof text, "Algo %s does not support %s mode", name.c_str(),
                  kModeNames[mode]);
  }
  throw std::runtime_error(text);
}

int Algo::tempfile(const std::string& dir, const std::string& path, int slen, std::string* made) {
  const int fd = tryTempfile(dir, path, slen, made);
  if (fd < 0) {
    const int e = errno;
    throw std::runtime_error(qv::format(ERRFMT("Failed to create temporary file %s: %s\n"), made->c_str(), std::strerror(e)));
  }
  return fd;
}

int Algo::tryTempfile(const std::string& dir, const std::string& path, int slen, std::string* made) {
  // A predictable name could collide with another run or be planted by
  // someone else, so the file is always created uniquely; without a temporary
  // directory it goes beside the output.
  const size_t slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (slen < 0 || base.size() <= size_t(slen)) slen = 0;
  // Beside the output (no temporary directory) it is one of the files a
  // killed run may leave, named like every other temporary there.
  std::string folder = dir;
  if (folder.empty()) folder = slash == std::string::npos ? std::string() : path.substr(0, slash == 0 ? 1 : slash);
  const size_t stem = base.size() - size_t(slen);
  std::string name = outputs::temp_template(folder, base.substr(0, stem) + "_", base.substr(stem), &slen);
  const int fd = cleanup::make_temp(name, slen);
  const int e = errno;
  *made = std::move(name);
  errno = e;
  return fd;
}

int64_t Algo::outputSize(const std::string& path) {
  const int64_t staged = outputs::staged_size(path);
  return staged >= 0 ? staged : IOHandle::file_size(path.c_str());
}

std::string Algo::tempfile(const std::string& dir, const std::string& path, int slen) {
  std::string name;
  close(tempfile(dir, path, slen, &name));
  return name;
}

FileIdentity::FileIdentity(std::string path) : path_(std::move(path)) {
  exists_ = stat(path_.c_str(), &st_) == 0;
  missing_ = !exists_ && (errno == ENOENT || errno == ENOTDIR);
}

const outputs::Place& FileIdentity::place() const {
  if (!placed_) {
    place_ = outputs::final_place(path_);
    placed_ = true;
  }
  return place_;
}

bool FileIdentity::same(const FileIdentity& other) const {
  // Devices such as /dev/null may serve as several outputs at once.
  if (exists_ && other.exists_)
    return S_ISREG(st_.st_mode) && st_.st_dev == other.st_.st_dev && st_.st_ino == other.st_.st_ino;
  // A name where nothing is (whatever its links lead to) is not the entry
  // where a file stands: no walk of either is needed to tell.
  if ((missing_ && other.exists_) || (exists_ && other.missing_)) return false;
  // A name not made yet is the name a write to it makes (a dangling link
  // makes the name it points to): one folder entry, the same folder (a
  // folder reached through a bind mount has another path but the same
  // inode) and the same last name, or, where the folder is not there yet,
  // the same name.
  const outputs::Place& a = place();
  const outputs::Place& b = other.place();
  if (!a.located || !b.located) return !a.lexical.empty() && a.lexical == b.lexical;
  return a.dev == b.dev && a.ino == b.ino && a.base == b.base;
}


namespace {

// How two claims of one file clash: two outputs; an output claimed after a
// file the run reads; a file read after it was claimed as an output.
enum class Clash { kOutputs, kReadFile, kReadLater };

// " (TEXT)", or nothing for an empty text.
std::string inParens(const std::string& text) { return text.empty() ? text : " (" + text + ")"; }

std::string lookup(const std::map<std::string, std::string>& by, const std::string& path) {
  const auto it = by.find(path);
  return it == by.end() ? std::string() : it->second;
}

// Who claimed a file, as the refusals name it: the algorithm, then how its
// words named the file (see claimedAs).
std::string claimant(const std::string& who, const std::string& how) {
  if (how.empty()) return who;
  return who + (how.compare(0, 10, "a file of ") == 0 ? ", " : " ") + how;
}

// `algo` (whose words name `output` as `how` says) cannot have `output`:
// `other` is already claimed. Two spellings of one file keep the first line
// scripts already match, with who holds the file on the next; one name given
// twice is said in one line naming which algorithm and option made each,
// with the fix.
[[noreturn]] void sameFileError(const DriverContext* context, const std::string& algo, const std::string& how,
                                const std::string& output, const std::string& other, Clash clash) {
  const bool twice = output == other;
  const std::string own = inParens(how);
  const std::string sameFile =
      twice ? std::string()
            : qv::format(ERRFMT("%s: output file %s is the same file as %s\n"), algo.c_str(), output.c_str(),
                         other.c_str());
  if (clash == Clash::kOutputs) {
    const std::string by = inParens(lookup(context->outputBy, other));
    if (twice)
      throw std::invalid_argument(
          qv::format(ERRFMT("%s: %s%s is already an output of this run%s: give each output its own file\n"),
                     algo.c_str(), output.c_str(), own.c_str(), by.c_str()));
    throw std::invalid_argument(
        with_explanation(sameFile, other + " is already an output of this run" + by +
                                       ": give each output its own file"));
  }
  // What the run reads that the output would overwrite.
  const auto index = context->indexOf.find(other);
  const std::string read = index == context->indexOf.end()
                               ? std::string("is read by this run")
                               : qv::format("is the index of input %s, which this run reads", index->second.c_str());
  if (clash == Clash::kReadFile) {
    const std::string reader = lookup(context->inputBy, other);
    const std::string by = inParens(reader);
    // The word the output was found at is the one the input was given with
    // (an output named in a file, not on the command line): it tells nothing.
    const std::string named = reader == claimant(algo, how) ? std::string() : own;
    if (twice)
      throw std::invalid_argument(qv::format(
          ERRFMT("%s: %s%s %s%s; writing it would destroy it: give the output another name\n"), algo.c_str(),
          output.c_str(), named.c_str(), read.c_str(), by.c_str()));
    throw std::invalid_argument(with_explanation(
        sameFile, other + " " + read + by + "; writing " + output + " would destroy it: give the output another name"));
  }
  // The output came first: name it and its writer, and the input it would destroy.
  const std::string by = inParens(lookup(context->outputBy, output));
  if (twice) {
    const std::string input = index == context->indexOf.end() ? own : " (" + read.substr(3) + ")";
    throw std::invalid_argument(qv::format(
        ERRFMT("%s: %s%s is already an output of this run%s; writing it would destroy what this run reads: give "
               "the output another name\n"),
        algo.c_str(), output.c_str(), input.c_str(), by.c_str()));
  }
  throw std::invalid_argument(with_explanation(
      sameFile, other + " " + read + "; writing " + output + by + " would destroy it: give the output another name"));
}

bool isOptionWord(const std::string& w) { return w.size() > 1 && w[0] == '-' && (w[1] < '0' || w[1] > '9'); }

bool endsWith(const std::string& s, const char* suffix) {
  const size_t n = std::strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

}  // namespace

std::vector<std::string> inputIndexPaths(const std::string& path, InputIndex kind) {
  if (kind == InputIndex::kByName)
    kind = endsWith(path, ".bam") || endsWith(path, ".cram") ? InputIndex::kAlignment : InputIndex::kFeature;
  switch (kind) {
    case InputIndex::kAlignment:
      return index_names::read_for(path, index_names::Kind::kReads);
    case InputIndex::kFeature:
      return index_names::read_for(path, index_names::Kind::kVariants);
    case InputIndex::kReference: {
      // The sequence dictionary is the user's too: tools of the field name
      // it either way (ref.dict and ref.fa.dict).
      std::vector<std::string> names{path + ".fai", path + ".dict"};
      const size_t dot = path.rfind('.');
      if (dot != std::string::npos && path.find('/', dot) == std::string::npos) {
        names.push_back(path.substr(0, dot) + ".fai");
        names.push_back(path.substr(0, dot) + ".dict");
      }
      return names;
    }
    default:
      return {};
  }
}

std::string claimedAs(const std::vector<std::string>& words, const std::vector<std::string>& flags,
                      const std::string& path, bool last) {
  // An option's value: the next word, or after '=' in the same one.
  for (size_t i = 1; i < words.size(); ++i) {
    const size_t k = last ? words.size() - i : i;
    const std::string& w = words[k];
    if (w == path) {
      const std::string& before = words[k - 1];
      const bool value = k > 1 && isOptionWord(before) && before.find('=') == std::string::npos &&
                         std::find(flags.begin(), flags.end(), before) == flags.end();
      return value ? before : std::string();
    }
    const size_t eq = w.find('=');
    if (isOptionWord(w) && eq != std::string::npos && w.compare(eq + 1, std::string::npos, path) == 0)
      return w.substr(0, eq);
  }
  // A name made from a word: the longest word the name begins with. Numbers
  // (an option's count or fraction) name nothing.
  size_t best = 0, bestLength = 0;
  std::string shown;
  for (size_t k = 1; k < words.size(); ++k) {
    const std::string& w = words[k];
    const size_t eq = isOptionWord(w) ? w.find('=') : 0;
    if (isOptionWord(w) && eq == std::string::npos) continue;
    const std::string value = eq ? w.substr(eq + 1) : w;
    if (value.find_first_not_of("0123456789.,-+") == std::string::npos || value.size() >= path.size() ||
        value.size() <= bestLength || path.compare(0, value.size(), value) != 0)
      continue;
    best = k;
    bestLength = value.size();
    shown = eq || k == 1 || !isOptionWord(words[k - 1]) ? w : words[k - 1] + " " + w;
  }
  return best ? "a file of " + shown : std::string();
}

void claimInputFile(DriverContext* context, const std::string& who, const std::string& path, InputIndex index,
                    const std::string& how) {
  if (path.empty() || path == "-") return;
  std::vector<std::string> names{path};
  for (std::string& name : inputIndexPaths(path, index)) names.push_back(std::move(name));
  for (const std::string& name : names) {
    const FileIdentity input(name);
    for (const std::string& f : context->outputs)
      if (input.same(FileIdentity(f))) {
        // The output came first: name it, and the input it would destroy.
        if (name != path) context->indexOf.emplace(name, path);
        sameFileError(context, who, how, f, name, Clash::kReadLater);
      }
  }
  for (size_t i = 0; i < names.size(); ++i) {
    context->files.push_back(names[i]);
    context->inputBy.emplace(names[i], claimant(who, how));
    if (i > 0) context->indexOf.emplace(names[i], path);
  }
}

FileOptionClaims::FileOptionClaims(DriverContext* context, const std::string& who)
    : scope_([context, who](const OptionSet::Option& option, const char* value) {
        // As typed (a short letter, "--name=value"), else by its long name.
        std::string how = claimedAs(context->algoWords, context->algoFlags, value);
        if (how.empty() || how.compare(0, 10, "a file of ") == 0) how = std::string("--") + option.name;
        claimInputFile(context, who, value,
                       option.file == OptionSet::kIndexedInput ? InputIndex::kByName : InputIndex::kNone, how);
      }) {}

std::string Algo::claimedAsLast(const std::string& path) const {
  std::call_once(wordsIndexed_, [this] {
    for (size_t k = 1; k < words.size(); ++k) {
      const std::string& w = words[k];
      lastWord_[w] = k;
      const size_t eq = w.find('=');
      if (isOptionWord(w) && eq != std::string::npos) lastValue_[w.substr(eq + 1)] = k;
    }
  });
  const auto word = lastWord_.find(path);
  const auto value = lastValue_.find(path);
  const size_t k = std::max(word == lastWord_.end() ? 0 : word->second, value == lastValue_.end() ? 0 : value->second);
  // A name made from a word: that takes the scan of them all.
  if (k == 0) return claimedAs(words, flags, path, true);
  const std::string& w = words[k];
  if (w != path) return w.substr(0, w.find('='));
  const std::string& before = words[k - 1];
  const bool named = k > 1 && isOptionWord(before) && before.find('=') == std::string::npos &&
                     std::find(flags.begin(), flags.end(), before) == flags.end();
  return named ? before : std::string();
}

void Algo::checkOutput(const std::string& path, const std::vector<std::string>* among) const {
  if (path.empty() || path == "-") return;
  const FileIdentity output(path);
  for (const std::string& f : among ? *among : context->files)
    if (output.same(FileIdentity(f)))
      sameFileError(context, name, claimedAsLast(path), path, f,
                    std::find(context->outputs.begin(), context->outputs.end(), f) != context->outputs.end()
                        ? Clash::kOutputs
                        : Clash::kReadFile);
}

outputs::Output Algo::claimOutput(const std::string& path, const std::string& failureMessage, bool streams,
                                  const std::vector<std::string>* among) {
  if (path.empty()) return outputs::Output();
  if (path == "-") {
    // Named in the refusal of a script's second writer of standard output.
    context->outputBy.emplace(path, name);
    return outputs::claim(path, failureMessage, streams);
  }
  // Before the file it names is compared with the run's: a descriptor the
  // run was not given is one of its own inputs or temporaries by now.
  outputs::check_descriptor(path, failureMessage);
  checkOutput(path, among);
  // The run's own temporary directory (made new before set-up): what is put
  // in it is the run's to remove.
  const std::string& tmp = context->tmpdir;
  outputs::Output output(path);
  if (tmp.empty() || path.compare(0, tmp.size() + 1, tmp + "/") != 0) output = outputs::claim(path, failureMessage, streams);
  context->files.push_back(path);
  context->outputs.push_back(path);
  context->outputBy.emplace(path, claimant(name, claimedAsLast(path)));
  return output;
}

void Algo::claimIndex(const std::string& data, const std::string& index) {
  if (data.empty() || data == "-") return;
  claimOutput(index);
}

void Algo::claimInput(const std::string& path, bool withIndex) {
  claimInput(path, withIndex ? InputIndex::kByName : InputIndex::kNone);
}

void Algo::claimInput(const std::string& path, InputIndex index) {
  claimInputFile(context, name, path, index, claimedAs(words, flags, path));
}

void Algo::printUsage(const char* inputs, const char* words, const OptionSet* options, const UsageForm& form) {
  // The texts are not formats: a "%s" in them is the name, nothing else.
  auto named = [&](std::string text) {
    for (size_t at = 0; (at = text.find("%s", at)) != std::string::npos; at += name.size()) text.replace(at, 2, name);
    return text;
  };
  const std::string text = "Usage for " + name + named(form.head) + "driver " + inputs + "[driver_options] \\\n" +
                           form.indent + "--algo " + name + " " + named(words) + named(form.end);
  std::fputs(text.c_str(), stderr);
  if (options) {
    std::fputs(named(form.title).c_str(), stderr);
    options->print(stderr, nullptr);
  }
  modeMask |= int32_t(1u << kModeHelp);
}

void Algo::Engine::beginShard() {
  regionBegin = context->shard.start;
  regionEnd = context->shard.end;
}

std::string Algo::Engine::tempfile(const std::string& file, int slen) const {
  if (slen < 0 || file.size() <= size_t(slen)) return file;
  std::string part;
  close(tempfile(file, slen, &part));
  return part;
}

int Algo::Engine::tempfile(const std::string& file, int slen, std::string* part) const {
  if (slen < 0 || file.size() <= size_t(slen)) slen = 0;
  std::string name = file;
  name.insert(name.size() - size_t(slen), "_" + std::to_string(context->shard.number));
  std::string dir = algo->context ? algo->context->tmpdir : std::string();
  // Nothing is made beside a device or a FIFO (/dev/null, /dev/stdout).
  if (dir.empty() && outputs::is_direct(file)) dir = outputs::system_temp_dir();
  const int fd = Algo::tempfile(dir, name, slen, part);
  try {
    algo->notePart(*part, dir, file);
  } catch (...) {
    close(fd);
    throw;
  }
  return fd;
}

void Algo::notePart(const std::string& part, const std::string& dir, const std::string& file) const {
  const bool inTempDir = context && !context->tmpdir.empty() && dir == context->tmpdir;
  outputs::note_part(part, inTempDir ? "temporary folder " + dir : file);
}

AlgoRegistry& AlgoRegistry::instance() {
  // Never destroyed: builders of other translation units may still look
  // names up from their own exit-time code.
  static AlgoRegistry* registry = new AlgoRegistry;
  return *registry;
}

AlgoBuilder* AlgoRegistry::find(const std::string& name) const {
  auto it = builders_.find(name);
  return it == builders_.end() ? nullptr : it->second;
}
