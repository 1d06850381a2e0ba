// A read filter looks at one read as it enters the read cache and keeps it
// (returns it), drops it (returns null) or replaces it (returns another read;
// the cache deletes the one it gave). Filters are shared by every read-cache
// clone, so apply() must accept concurrent calls.
#pragma once

#include <string>

class Read;
struct ReadGroup;

class ReadFilter {
 public:
  explicit ReadFilter(std::string name) : name(std::move(name)) {}
  virtual ~ReadFilter() = default;
  ReadFilter(const ReadFilter&) = delete;
  ReadFilter& operator=(const ReadFilter&) = delete;

  virtual Read* apply(Read* read) = 0;
  virtual int reserved() { return 0; }
  // Null: the defaults. False after writing what is wrong.
  virtual bool parseOptions(const char* options) { return true; }
  // True when reads of `group` must carry BI/BD fields before apply().
  virtual bool needsBIBD(const ReadGroup* group) { return false; }
  virtual void printUsage() {}

  std::string name;
};
