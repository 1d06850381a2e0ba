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

#include "base/cleanup_registry.h"
#include "base/error_format.h"
#include "base/index_names.h"
#include "base/option_set.h"
#include "base/output_file.h"
#include "base/strfmt.h"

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

std::string Algo::tempfile(const std::string& dir, const std::string& path, int slen) {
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
  int fd = cleanup::make_temp(name, slen);
  if (fd < 0) {
    const int e = errno;
    throw std::runtime_error(qv::format(ERRFMT("Failed to create temporary file %s: %s\n"), name.c_str(), std::strerror(e)));
  }
  close(fd);
  return name;
}

namespace {

// The absolute, symlink-free form of `path`; for a file that does not exist
// yet, that of its directory plus its name.
std::string resolvedPath(const std::string& path) {
  if (char* r = realpath(path.c_str(), nullptr)) {
    std::string out = r;
    free(r);
    return out;
  }
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (char* r = realpath(dir.c_str(), nullptr)) {
    std::string out = std::string(r) + "/" + base;
    free(r);
    return out;
  }
  return path;
}

// The folder of `path` and its last component.
std::pair<std::string, std::string> splitName(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {path.substr(0, slash == 0 ? 1 : slash), path.substr(slash + 1)};
}

}  // namespace

bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  // Devices such as /dev/null may serve as several outputs at once.
  if (stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0)
    return S_ISREG(sa.st_mode) && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  // A name not made yet is the name a write to it makes (a dangling link
  // makes the name it points to), then its folder and its base name: a
  // folder reached through a bind mount has another path but the same inode.
  const std::string madeA = outputs::final_name(a), madeB = outputs::final_name(b);
  if (resolvedPath(madeA) == resolvedPath(madeB)) return true;
  const auto [dirA, baseA] = splitName(madeA);
  const auto [dirB, baseB] = splitName(madeB);
  return baseA == baseB && !baseA.empty() && baseA != "." && baseA != ".." && stat(dirA.c_str(), &sa) == 0 &&
         stat(dirB.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

namespace {

// The first line is the one scripts already match; the second says which
// input would be lost.
[[noreturn]] void sameFileError(const DriverContext* context, const std::string& algo, const std::string& output,
                                const std::string& other, bool otherIsOutput) {
  const std::string message = qv::format(ERRFMT("%s: output file %s is the same file as %s\n"), algo.c_str(),
                                         output.c_str(), other.c_str());
  if (otherIsOutput)
    throw std::invalid_argument(with_explanation(
        message, other + " is already an output of this run: give each output its own file"));
  const auto index = context->indexOf.find(other);
  const std::string what = index == context->indexOf.end()
                               ? qv::format("%s is read by this run", other.c_str())
                               : qv::format("%s is the index of input %s, which this run reads", other.c_str(),
                                            index->second.c_str());
  throw std::invalid_argument(
      with_explanation(message, what + "; writing " + output + " would destroy it: give the output another name"));
}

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

void claimInputFile(DriverContext* context, const std::string& who, const std::string& path, InputIndex index) {
  if (path.empty() || path == "-") return;
  std::vector<std::string> names{path};
  for (std::string& name : inputIndexPaths(path, index)) names.push_back(std::move(name));
  for (const std::string& name : names)
    for (const std::string& f : context->outputs)
      if (sameFile(name, f)) {
        // The output came first: name it, and the input it would destroy.
        if (name != path) context->indexOf.emplace(name, path);
        sameFileError(context, who, f, name, false);
      }
  for (size_t i = 0; i < names.size(); ++i) {
    context->files.push_back(names[i]);
    if (i > 0) context->indexOf.emplace(names[i], path);
  }
}

FileOptionClaims::FileOptionClaims(DriverContext* context, const std::string& who)
    : scope_([context, who](const OptionSet::Option& option, const char* value) {
        claimInputFile(context, who, value,
                       option.file == OptionSet::kIndexedInput ? InputIndex::kByName : InputIndex::kNone);
      }) {}

void Algo::checkOutput(const std::string& path) const {
  if (path.empty() || path == "-") return;
  for (const std::string& f : context->files)
    if (sameFile(path, f))
      sameFileError(context, name, path, f,
                    std::find(context->outputs.begin(), context->outputs.end(), f) != context->outputs.end());
}

outputs::Output Algo::claimOutput(const std::string& path, const std::string& failureMessage, bool streams) {
  if (path.empty()) return outputs::Output();
  if (path == "-") {
    // Named in the refusal of a script's second writer of standard output.
    context->outputBy.emplace(path, name);
    return outputs::claim(path, failureMessage, streams);
  }
  checkOutput(path);
  // The run's own temporary directory (made new before set-up): what is put
  // in it is the run's to remove.
  const std::string& tmp = context->tmpdir;
  outputs::Output output(path);
  if (tmp.empty() || path.compare(0, tmp.size() + 1, tmp + "/") != 0) output = outputs::claim(path, failureMessage, streams);
  context->files.push_back(path);
  context->outputs.push_back(path);
  context->outputBy.emplace(path, name);
  return output;
}

void Algo::claimIndex(const std::string& data, const std::string& index) {
  if (data.empty() || data == "-") return;
  claimOutput(index);
}

void Algo::claimInput(const std::string& path, bool withIndex) {
  claimInputFile(context, name, path, withIndex ? InputIndex::kByName : InputIndex::kNone);
}

void Algo::claimInput(const std::string& path, InputIndex index) { claimInputFile(context, name, path, index); }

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
  std::string name = file;
  name.insert(name.size() - size_t(slen), "_" + std::to_string(context->shard.number));
  std::string dir = algo->context ? algo->context->tmpdir : std::string();
  // Nothing is made beside a device or a FIFO (/dev/null, /dev/stdout).
  if (dir.empty() && outputs::is_direct(file)) dir = outputs::system_temp_dir();
  std::string part = Algo::tempfile(dir, name, slen);
  algo->notePart(part, dir, file);
  return part;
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
