// The header of every alignment file the system writes: reference sequences
// and SAM header text composed from the merged header of all inputs, plus the
// system's own program records, in a fixed line order.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "readdata/ref/fasta.h"

struct BamHeader;
class MergedHeader;

// out = "@" + tag, then "\t" + key + ":" + value for each pair in order.
void formatHeaderLine(std::string& out, const char* tag,
                      const std::vector<std::pair<std::string, std::string>>& attrs);
// The same from a map: "ID" first when present, then the other keys in byte order.
void formatHeaderLineFromMap(std::string& out, const char* tag,
                             const std::map<std::string, std::string>& attrs);

class SamHeaderBuilder {
 public:
  explicit SamHeaderBuilder(MergedHeader* h) : header(h) {}

  // Appends "@PG\tID:<id>[\tPN:<pn>]\tVN:<version>\tCL:<cl>".
  void addPG(const std::string& id, const std::string& commandLine, const std::string& programName);
  // A new header (caller releases it with BamHeader::destroy and free).
  BamHeader* build() const;

  MergedHeader* header;
  std::string hdLine;            // empty: "@HD\tVN:1.5\tSO:coordinate"
  std::vector<Contig> targets;   // empty: the merged header's contigs
  std::vector<std::string> rgLines;
  std::vector<std::string> pgLines;
  std::vector<std::string> coLines;
  std::vector<std::string> otherLines;

 private:
  static std::vector<std::string> regroupPG(const std::vector<std::string>& lines);
};
