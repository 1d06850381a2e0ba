/*
 * Filters reads by looking their names up in sets that come from the option text, from text files
 * or from LMDB files. parseOptions() gathers the sets in two local lists and then moves them to
 * the members, which the destructor frees; it must finish before apply() is called. apply() asks
 * the exclude sets first, so a name on both sides counts as excluded, and its read is dropped or
 * replaced by a marked copy.
 */
#include "readdata/reads/read_name_filter.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "base/error_format.h"
#include "base/parse.h"
#include "readdata/bam/bam_record.h"
#include "readdata/reads/read.h"
#include "readdata/reads/string_set.h"

namespace {

using SetList = std::vector<std::unique_ptr<StringSetBase>>;

// Returns the list's one in-memory set, adding it when first needed, so that typed names and names
// from text files share a single lookup. The cast passes over LMDB sets, and the list keeps
// ownership.
StringHashSet* memory_set(SetList& list) {
  for (auto& s : list)
    if (auto* h = dynamic_cast<StringHashSet*>(s.get())) return h;
  list.push_back(std::make_unique<StringHashSet>());
  return static_cast<StringHashSet*>(list.back().get());
}

bool ends_with(const std::string& s, const char* suffix) {
  const size_t n = std::strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

}  // namespace

ReadNameFilter::~ReadNameFilter() {
  for (StringSetBase* s : includeSets) delete s;
  for (StringSetBase* s : excludeSets) delete s;
}

bool ReadNameFilter::parseOptions(const char* options) {
  if (!options) return true;
  // Both working lists are shared by all groups of this text; they are owned
  // here until the end so that a thrown LMDB failure leaks nothing.
  SetList include, exclude;
  bool ok = true;
  std::vector<std::string> groups;
  split_string(options, ";", groups);
  for (const std::string& group : groups) {
    std::map<std::string, std::string> kv;
    split_map(group.c_str(), ",", "=", kv);
    bool excluding = false;
    // This first pass settles the group's side before any name is stored, because the map gives
    // the keys in name order and not as typed. When include and exclude both have valid values,
    // include comes later in that order and decides.
    for (const auto& [key, value] : kv) {
      if (key == "include" || key == "exclude") {
        bool on = false;
        if (parse_bool(value.c_str(), &on) != 0) {
          std::fprintf(stderr, ERRFMT("%s: Invalid %s value %s\n"), name.c_str(), key.c_str(), value.c_str());
          ok = false;
          continue;
        }
        // A false value means the opposite side: include=false excludes, and exclude=false
        // includes.
        excluding = key == "exclude" ? on : !on;
      } else if (key == "mark_dup") {
        // The flag belongs to the filter and not to the group, so one mark_dup applies to the
        // excluded names of every group.
        markFlag |= 0x400;
      }
    }
    SetList& target = excluding ? exclude : include;
    for (const auto& [key, value] : kv) {
      if (key == "include" || key == "exclude" || key == "mark_dup") continue;
      if (key != "read_name" && key != "read_name_file") {
        std::fprintf(stderr, ERRFMT("%s: Unknown option %s\n"), name.c_str(), key.c_str());
        ok = false;
        continue;
      }
      std::vector<std::string> pieces;
      split_string(value.c_str(), "|", pieces);
      if (pieces.empty()) {
        std::fprintf(stderr, ERRFMT("%s: Empty %s param\n"), name.c_str(), key.c_str());
        ok = false;
        continue;
      }
      if (key == "read_name") {
        StringHashSet* set = memory_set(target);
        for (const std::string& n : pieces) set->insert(n);
        continue;
      }
      for (const std::string& path : pieces) {
        if (ends_with(path, ".db")) {
          auto set = std::make_unique<StringMdbSet>(path, "r", 10485760);
          set->open();
          target.push_back(std::move(set));
        } else if (!memory_set(target)->load(path.c_str())) {
          std::fprintf(stderr, ERRFMT("%s: Failed to open file %s, %s\n"), name.c_str(), path.c_str(),
                       std::strerror(errno));
          ok = false;
          // Skips only the remaining paths of this key; other keys and groups are still read, so
          // their problems are reported too.
          break;
        }
      }
    }
  }
  // The sets move to the members even when ok is false, so the destructor frees them in either
  // case. After release() the local lists hold null pointers and delete nothing.
  for (auto& s : include) includeSets.push_back(s.release());
  for (auto& s : exclude) excludeSets.push_back(s.release());
  return ok;
}

Read* ReadNameFilter::apply(Read* read) {
  for (StringSetBase* set : excludeSets) {
    if (!set->contains(read->name)) continue;
    if (markFlag == 0) return nullptr;
    // The record's buffer is heap memory that this function has to free, both after the copy is
    // made and when making it throws.
    BamRecord rec{};
    read->toBam(&rec);
    rec.flag |= uint16_t(markFlag);
    BAMRead* copy = nullptr;
    try {
      // The copy keeps the read's input index: the cache orders and
      // attributes reads by it.
      copy = new BAMRead(&rec, read->readGroup, false, read->inputIndex);
    } catch (...) {
      std::free(rec.data);
      throw;
    }
    std::free(rec.data);
    return copy;
  }
  // Without include sets every name that was not excluded passes; with them, a name in any one set
  // is enough.
  if (includeSets.empty()) return read;
  for (StringSetBase* set : includeSets)
    if (set->contains(read->name)) return read;
  return nullptr;
}
