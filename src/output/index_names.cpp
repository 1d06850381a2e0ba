#include "output/index_names.h"

#include <algorithm>
#include <cstring>

namespace index_names {

// Named, not anonymous: the unity build compiles this file with others of
// the library.
namespace table {

bool ends_with(const std::string& s, const char* tail) {
  const size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// One index name beside a data file: `suffix` added to the data's name, or,
// with `replaces`, put in place of that ending of it.
struct Name {
  const char* suffix;
  const char* replaces;
  bool readHere;  // this system's readers look for it
};

// A kind of data: the endings its names have (by which a reader of another
// tool takes a file for one) and every index name a reader may take for its
// index. Lists end at a null.
struct KindRow {
  Kind kind;
  const char* names[6];
  Name indexes[5];
};

const KindRow kKinds[] = {
    {Kind::kReads,
     {".bam", ".cram", ".sam", nullptr},
     {{".bai", nullptr, true}, {".csi", nullptr, false}, {".crai", nullptr, true}, {".bai", ".bam", true},
      {nullptr, nullptr, false}}},
    {Kind::kVariants,
     {".vcf", ".vcf.gz", ".bcf", ".gvcf", ".gvcf.gz", nullptr},
     {{".tbi", nullptr, true}, {".csi", nullptr, false}, {".idx", nullptr, true}, {nullptr, nullptr, false}}},
};

// A writer's format: the names that imply it and the indexes it writes,
// those of BGZF data when its name ends in ".gz" (`bgzf` 1), of other data
// (0), of either (-1).
struct FormatRow {
  Format format;
  int bgzf;
  const char* names[4];
  const char* written[3];
};

const FormatRow kFormats[] = {
    {Format::kBam, -1, {".bam", nullptr}, {".bai", nullptr}},
    {Format::kCram, -1, {".cram", nullptr}, {".crai", ".bai", nullptr}},
    {Format::kVcf, 1, {".gz", nullptr}, {".tbi", nullptr}},
    {Format::kVcf, 0, {".vcf", ".gvcf", nullptr}, {".idx", nullptr}},
};

// Every index suffix the table knows.
const char* const kSuffixes[] = {".bai", ".crai", ".csi", ".tbi", ".idx"};

std::string beside(const std::string& data, const Name& n) {
  if (!n.replaces) return data + n.suffix;
  return data.substr(0, data.size() - std::strlen(n.replaces)) + n.suffix;
}

}  // namespace table

std::vector<std::string> written(const std::string& data, Format format) {
  const bool gz = table::ends_with(data, ".gz");
  std::vector<std::string> out;
  for (const table::FormatRow& row : table::kFormats) {
    if (row.format != format || (row.bgzf >= 0 && (row.bgzf == 1) != gz)) continue;
    for (const char* const* s = row.written; *s; ++s) out.push_back(data + *s);
  }
  return out;
}

std::string index_of(const std::string& data, Format format) { return written(data, format).front(); }

bool format_of(const std::string& data, Format* format) {
  for (const table::FormatRow& row : table::kFormats)
    for (const char* const* s = row.names; *s; ++s)
      if (table::ends_with(data, *s)) {
        *format = row.format;
        return true;
      }
  return false;
}

bool data_of(const std::string& name, std::string* data) {
  for (const char* suffix : table::kSuffixes) {
    const size_t n = std::strlen(suffix);
    if (name.size() <= n || !table::ends_with(name, suffix)) continue;
    *data = name.substr(0, name.size() - n);
    return true;
  }
  return false;
}

std::vector<std::string> taken_for(const std::string& data) { return taken_for(data, {}); }

std::vector<std::string> taken_for(const std::string& data, const std::vector<std::string>& written) {
  std::vector<std::string> out;
  for (const table::KindRow& row : table::kKinds) {
    bool taken = false;
    for (const char* const* s = row.names; *s && !taken; ++s) taken = table::ends_with(data, *s);
    for (const table::Name* n = row.indexes; n->suffix && !taken; ++n)
      for (const std::string& w : written) taken = taken || (!n->replaces && w == n->suffix);
    if (!taken) continue;
    for (const table::Name* n = row.indexes; n->suffix; ++n) {
      if (n->replaces && !table::ends_with(data, n->replaces)) continue;
      std::string name = table::beside(data, *n);
      if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
    }
  }
  return out;
}

std::vector<std::string> read_for(const std::string& data, Kind kind) {
  std::vector<std::string> out;
  for (const table::KindRow& row : table::kKinds) {
    if (row.kind != kind) continue;
    for (const table::Name* n = row.indexes; n->suffix; ++n)
      if (n->readHere && (!n->replaces || table::ends_with(data, n->replaces))) out.push_back(table::beside(data, *n));
  }
  return out;
}

}  // namespace index_names
