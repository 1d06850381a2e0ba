// A read filter looks at one read as it enters the read cache and keeps it
// (returns it), drops it (returns null) or replaces it (returns another read;
// the cache deletes the one it gave). Filters are shared by every read-cache
// clone, so apply() must accept concurrent calls.
//
// Filters chosen on the command line ("read_filter") are made through a
// process-wide registry of builders filled by static registration objects.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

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

class ReadFilterBuilder {
 public:
  // A new filter with its defaults and `options` applied (null: none), or
  // null when the options were refused (after the filter wrote why).
  virtual ReadFilter* create(const char* options) = 0;
  // Names starting with "_" are usable but not listed.
  virtual bool listed() { return name.empty() || name[0] != '_'; }

  std::string name;

 protected:
  ~ReadFilterBuilder() = default;
};

// Name -> builder, in name order. A later registration under one name
// replaces the earlier one.
std::map<std::string, ReadFilterBuilder*>& read_filter_registry();
// Null when the name is not registered.
ReadFilterBuilder* find_read_filter_builder(const std::string& name);

template <class F>
class TemplateReadFilterBuilder : public ReadFilterBuilder {
 public:
  explicit TemplateReadFilterBuilder(const char* n) {
    name = n;
    read_filter_registry()[name] = this;
  }
  ReadFilter* create(const char* options) override {
    F* f = new F();
    if (!f->parseOptions(options)) {
      delete f;
      return nullptr;
    }
    return f;
  }
};

class MapQualFilter : public ReadFilter {
 public:
  MapQualFilter() : ReadFilter("MapQualFilter") {}
  Read* apply(Read* read) override;
  bool parseOptions(const char* options) override;
  void printUsage() override;

  int32_t minMapQual = 10;
};

class OverclippingFilter : public ReadFilter {
 public:
  OverclippingFilter() : ReadFilter("OverclippingFilter") {}
  Read* apply(Read* read) override;
  bool parseOptions(const char* options) override;
  void printUsage() override;

  int32_t minAlignLen = 30;
  bool countBothEnds = true;
};

// Keeps or drops reads by their SAM flag bits. Not registered: its users
// create it directly.
class FlagFilter : public ReadFilter {
 public:
  struct Item {
    bool pass;
    uint16_t bits;  // the 12 SAM flag bits only
  };

  FlagFilter() : ReadFilter("FlagFilter") {}
  Read* apply(Read* read) override;
  bool parseOptions(const char* options) override;
  void printUsage() override;

  // A copy with the same items whose fold starts from drop mode and
  // mask & 0xfff. Caller owns it.
  FlagFilter* forMask(uint32_t mask) const;

  std::vector<Item> items;
  bool dropMode = true;
  uint32_t mask = 0;

 private:
  void fold(uint32_t startMask);
};
