// The VCF header model: plain "##key=value" lines, structured
// "##key=<ID=...,...>" lines grouped by key, and the sample names of the
// "#CHROM" line. Read from inputs, built by writers, printed as VCFv4.2.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "readdata/ref/fasta.h"

class IOHandle;

// One structured line: its ID and the other attributes exactly as written
// ("Number=1", "Description=\"...\"" with its quotes).
struct VCFHeaderItem {
  std::string id;  // empty when the line had no ID= part
  std::vector<std::string> attributes;
};

struct StandardFormatDefinition {
  const char* id;
  const char* number;
  const char* type;
  const char* description;  // with its double quotes
};
// AD, DP, GQ, GT, PL; ended by a row of nulls.
extern const StandardFormatDefinition STANDARD_FORMAT_DEFINITIONS[];

class VCFHeader {
 public:
  std::vector<std::string> lines;    // plain lines without "##", insertion order
  std::vector<std::string> samples;  // column order
  std::map<std::string, std::vector<VCFHeaderItem>> items;  // key -> items, insertion order

  // Replaces the header by the lines read from `in` (positioned at the first
  // header line), which is left at the first data line. Lines of any length
  // are kept. Returns the offset of the first data line, or what the last read
  // returned (0 at the end of the data, negative on a read error: the caller
  // checks in->error()).
  int64_t read(IOHandle* in);
  // Writes "##fileformat=VCFv4.2", the structured lines by key (INFO and
  // FORMAT sorted by ID first, in place), the plain lines and the "#CHROM"
  // line. Returns the result of the last write.
  int64_t write(IOHandle* out);

  // Appends the plain line "key=value" (no duplicate check).
  void addLine(const char* key, const char* value);
  // Removes every plain line "key=...".
  void removeLine(const char* key);
  // With a key: the value of the next plain line "key=..." from `pos` on,
  // `pos` moving past every line examined. Without: the next plain line
  // itself, `pos` moving by one. Null when exhausted.
  const char* findLine(const char* key, int& pos) const;

  void addSample(const char* name) { samples.emplace_back(name); }

  // Adds or replaces the item `id` of `key`; then name/value pairs ended by a
  // null, each becoming the attribute "name=value" (a name without a value is
  // ignored). A replaced item keeps its place.
  void addItem(const char* key, const char* id, ...) __attribute__((sentinel));
  void addInfo(const char* id, const char* number, const char* type, const char* description);
  void addFormat(const char* id, const char* number, const char* type, const char* description);
  // Adds the STANDARD_FORMAT_DEFINITIONS row of `id`; nothing for other IDs.
  void addStandardFormat(const char* id);
  // Removes the items of `key` with `id` (all items when id is null); a key
  // left without items disappears.
  void removeItem(const char* key, const char* id);
  void removeInfo(const char* id) { removeItem("INFO", id); }
  void removeFormat(const char* id) { removeItem("FORMAT", id); }
  // With an ID: the next item of `key` with that ID from `pos` on, `pos`
  // moving past it. Without: the item at `pos`, which moves by one. Null when
  // the key is absent or its list is exhausted.
  VCFHeaderItem* findItem(const char* key, const char* id, int& pos);
  const VCFHeaderItem* findItem(const char* key, const char* id, int& pos) const;
  // The Number, Type and Description (with quotes) of the first INFO/FORMAT
  // item `id`, as pointers into its attributes (null when missing). False
  // when there is no such item. Valid until the header changes.
  bool getInfo(const char* id, const char** number, const char** type,
               const char** description) const;
  bool getFormat(const char* id, const char** number, const char** type,
                 const char** description) const;

  // Appends the other header's samples (all of them; sampleMap[i] is the new
  // column of its sample i), its plain lines not held here, and its items
  // whose ID is new for the key. False when it has a contig this header lacks
  // (what was appended so far stays); `contig`, when given, then receives
  // that contig's ID.
  bool merge(const VCFHeader& other, std::vector<int>& sampleMap, std::string* contig = nullptr);
  // Renames repeated sample names to "name:N" so that every name is unique.
  // True when any name was repeated.
  bool uniquifySamples();
  // Contig lines grouped by their "assembly=" attribute (empty name without
  // one): {ID (pointer into this header), 0, length= or 4294967295}.
  std::map<std::string, std::vector<Contig>> getContigsByAssembly() const;

 private:
  bool getDefinition(const char* key, const char* id, const char** number, const char** type,
                     const char** description) const;
  void parseLine(std::string& line);
};

// The command-line header line of the run that wrote a file, one helper for
// every VCF writer: the structured item "QuorvaneCommandLine.<algo>" with
// ID <algo> and Version, Date (UTC, "%FT%TZ") and CommandLine (given
// unquoted; quoted here).
void addCommandLineHeader(VCFHeader& header, const std::string& algo, const std::string& commandLine);
// The same item as one header line, newline included, for writers that
// stream their header text.
std::string commandLineHeaderLine(const std::string& algo, const std::string& commandLine);
