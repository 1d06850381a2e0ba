// Keeps, drops or marks reads by name. Names come from the option text or
// from files: ".db" files are LMDB name sets read in place, other paths are
// text lists loaded into memory. Created directly by its users (no registry
// entry).
#pragma once

#include <cstdint>
#include <vector>

#include "readdata/reads/read_filter.h"

class StringSetBase;

class ReadNameFilter : public ReadFilter {
 public:
  ReadNameFilter() : ReadFilter("ReadNameFilter") {}
  ~ReadNameFilter() override;

  // Groups separated by ";", each with keys include, exclude, mark_dup,
  // read_name (names joined by "|") and read_name_file (paths joined by
  // "|"). False after writing every problem. Throws std::runtime_error
  // ("mdb failed") when a ".db" file is not a readable LMDB set.
  bool parseOptions(const char* options) override;
  // Excluded names are dropped, or with mark_dup replaced by a copy carrying
  // the duplicate flag; with include sets only their names are kept.
  Read* apply(Read* read) override;

  std::vector<StringSetBase*> includeSets;  // owned
  std::vector<StringSetBase*> excludeSets;  // owned
  int32_t markFlag = 0;
};
