/*
 * Turns the '#' lines of a VCF into an editable model and back into text. read() hands whole lines
 * to parseLine(), which files them in one of three stores: items for structured <...> lines
 * grouped by key, lines for other "##" lines, samples for the names after FORMAT. The add, remove
 * and find methods work on these stores, and write() prints them in that order. Attributes are
 * kept as raw name=value text, quotes included, so values go in and come out as they stand in the
 * file. merge() can leave repeated sample names, which uniquifySamples() then makes distinct.
 */
#include "readdata/vcf/vcf_header.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/version.h"
#include "readdata/io/iohandle.h"

// The descriptions carry their own double quotes because addItem() stores values as given. The row
// of nulls ends the search in addStandardFormat().
const StandardFormatDefinition STANDARD_FORMAT_DEFINITIONS[] = {
    {"AD", ".", "Integer", "\"Allelic depths for the ref and alt alleles in the order listed\""},
    {"DP", "1", "Integer", "\"Read depth\""},
    {"GQ", "1", "Integer", "\"Genotype quality\""},
    {"GT", "1", "String", "\"Genotype\""},
    {"PL", "G", "Integer", "\"The phred-scaled genotype likelihoods rounded to the closest integer\""},
    {nullptr, nullptr, nullptr, nullptr},
};

namespace {

// The tab at the end is part of the match, so a line that stops at INFO does not match and yields
// no samples.
constexpr std::string_view kChromPrefix = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\t";

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// Splits the text between "<" and ">" of a structured line at commas outside
// double quotes, so a Description holding commas stays one attribute and
// reads back whole (backslash escapes a quote inside quotes).
void splitAttributes(std::string_view body, VCFHeaderItem& item) {
  size_t start = 0;
  bool quoted = false;
  for (size_t i = 0; i <= body.size(); ++i) {
    // The pass at i == body.size() skips the comma test and so closes the last attribute, even
    // when a quote was left open.
    if (i < body.size()) {
      char c = body[i];
      if (quoted && c == '\\' && i + 1 < body.size()) {
        ++i;
        continue;
      }
      if (c == '"') quoted = !quoted;
      if (c != ',' || quoted) continue;
    }
    std::string_view part = body.substr(start, i - start);
    if (startsWith(part, "ID="))
      item.id.assign(part.substr(3));
    else
      item.attributes.emplace_back(part);
    start = i + 1;
  }
}

}  // namespace

void VCFHeader::parseLine(std::string& line) {
  // Trailing tabs go too, so a line ending in "FORMAT" and a tab does not produce a sample with an
  // empty name.
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == '\t'))
    line.pop_back();
  std::string_view s(line);
  if (startsWith(s, "##")) {
    std::string_view text = s.substr(2);
    size_t eq = text.find('=');
    if (eq == std::string_view::npos) {
      lines.emplace_back(text);
      return;
    }
    std::string_view key = text.substr(0, eq);
    // Both brackets are required; otherwise the text is kept as a plain line. For "contig=<ID=1>",
    // eq is 6 and the size 13, so the body is the 4 characters from position 8, "ID=1".
    if (eq + 1 < text.size() && text[eq + 1] == '<' && text.back() == '>') {
      VCFHeaderItem item;
      splitAttributes(text.substr(eq + 2, text.size() - eq - 3), item);
      items[std::string(key)].push_back(std::move(item));
      return;
    }
    // The writer states its own format version.
    if (key == "fileformat") return;
    lines.emplace_back(text);
    return;
  }
  if (startsWith(s, kChromPrefix) && startsWith(s.substr(kChromPrefix.size()), "FORMAT\t")) {
    std::string_view rest = s.substr(kChromPrefix.size() + 7);
    while (true) {
      size_t tab = rest.find('\t');
      // At the last name tab is npos, and substr then takes all that remains.
      samples.emplace_back(rest.substr(0, tab));
      if (tab == std::string_view::npos) break;
      rest = rest.substr(tab + 1);
    }
  }
  // Other single-'#' lines carry nothing for the model.
}

// Replaces the model with the header at the stream's position. Returns the offset of the first
// data line, where the stream is left, or the count of zero or less that read_until gave when no
// data line came.
int64_t VCFHeader::read(IOHandle* in) {
  lines.clear();
  samples.clear();
  items.clear();
  int64_t mark = in->seek(0, SEEK_CUR);
  std::string line;
  char chunk[4096];
  while (true) {
    int64_t n = in->read_until(chunk, sizeof chunk, '\n');
    if (n <= 0) return n;
    if (chunk[0] != '#') {
      // The first data line: leave the stream at its start.
      if (in->seek(mark, SEEK_SET) < 0) return -1;
      return mark;
    }
    line.assign(chunk, static_cast<size_t>(n));
    // Long lines (a "#CHROM" line with many samples) arrive in pieces.
    while (line.back() != '\n') {
      n = in->read_until(chunk, sizeof chunk, '\n');
      if (n < 0) return n;
      // The last line of the data may lack its line end; what was gathered is still parsed.
      if (n == 0) break;
      line.append(chunk, static_cast<size_t>(n));
    }
    // The position is asked of the handle rather than summed from line lengths, since offsets in a
    // bgzf file are not plain byte counts.
    mark = in->seek(0, SEEK_CUR);
    parseLine(line);
  }
}

// Builds the whole text first and hands it over in one write, whose result is returned. Not const,
// because the INFO and FORMAT lists are sorted in place; other lists, contigs among them, keep
// their order.
int64_t VCFHeader::write(IOHandle* out) {
  std::string text = "##fileformat=VCFv4.2\n";
  for (auto& [key, list] : items) {
    if (key == "INFO" || key == "FORMAT")
      std::stable_sort(list.begin(), list.end(),
                       [](const VCFHeaderItem& a, const VCFHeaderItem& b) { return a.id < b.id; });
    for (const VCFHeaderItem& item : list) {
      text += "##";
      text += key;
      text += "=<";
      // A line read without an ID (such as PEDIGREE) is written without one
      // rather than with an empty "ID=" that would change its meaning.
      bool first = true;
      if (!item.id.empty()) {
        text += "ID=";
        text += item.id;
        first = false;
      }
      for (const std::string& a : item.attributes) {
        if (!first) text += ',';
        first = false;
        text += a;
      }
      text += ">\n";
    }
  }
  for (const std::string& l : lines) {
    text += "##";
    text += l;
    text += '\n';
  }
  text += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO";
  // FORMAT appears only together with samples, matching what parseLine() accepts.
  if (!samples.empty()) {
    text += "\tFORMAT";
    for (const std::string& s : samples) {
      text += '\t';
      text += s;
    }
  }
  text += '\n';
  return out->write(text.data(), static_cast<int64_t>(text.size()));
}

// Appends without looking for the key, so a key can have several lines; call removeLine() first to
// replace one.
void VCFHeader::addLine(const char* key, const char* value) {
  // Kept whole: a command-line record can be far longer than any fixed buffer.
  std::string l(key);
  l += '=';
  l += value;
  lines.push_back(std::move(l));
}

void VCFHeader::removeLine(const char* key) {
  size_t klen = strlen(key);
  std::erase_if(lines, [&](const std::string& l) {
    // The '=' must follow directly, so removing "source" leaves "sourceDate=..." alone.
    return l.size() > klen && l.compare(0, klen, key) == 0 && l[klen] == '=';
  });
}

// Steps through the lines with pos as cursor: start at 0 and call again with the same variable for
// the next match. With a key it returns the text after '=', without one the whole line. The
// pointer leads into the stored string and lasts only until the lines change.
const char* VCFHeader::findLine(const char* key, int& pos) const {
  if (pos < 0) return nullptr;
  if (!key) {
    if (static_cast<size_t>(pos) >= lines.size()) return nullptr;
    return lines[pos++].c_str();
  }
  size_t klen = strlen(key);
  while (static_cast<size_t>(pos) < lines.size()) {
    const std::string& l = lines[pos++];
    if (l.size() > klen && l.compare(0, klen, key) == 0 && l[klen] == '=') return l.c_str() + klen + 1;
  }
  return nullptr;
}

// Takes name and value pairs of C strings after id, closed by a null name. An item with the same
// id under this key keeps its place and gets the new attributes in full; old ones are not merged
// in.
void VCFHeader::addItem(const char* key, const char* id, ...) {
  VCFHeaderItem fresh;
  fresh.id = id ? id : "";
  va_list ap;
  va_start(ap, id);
  while (const char* name = va_arg(ap, const char*)) {
    const char* value = va_arg(ap, const char*);
    // A null value also ends the list, dropping its name and whatever follows.
    if (!value) break;
    std::string a(name);
    a += '=';
    a += value;
    fresh.attributes.push_back(std::move(a));
  }
  va_end(ap);
  std::vector<VCFHeaderItem>& list = items[key];
  for (VCFHeaderItem& item : list) {
    if (item.id == fresh.id) {
      item.attributes = std::move(fresh.attributes);
      return;
    }
  }
  list.push_back(std::move(fresh));
}

// The description must arrive already quoted, as in the standard table, or a comma in it would
// split the attribute when the line is read back.
void VCFHeader::addInfo(const char* id, const char* number, const char* type,
                        const char* description) {
  addItem("INFO", id, "Number", number, "Type", type, "Description", description, nullptr);
}

void VCFHeader::addFormat(const char* id, const char* number, const char* type,
                          const char* description) {
  addItem("FORMAT", id, "Number", number, "Type", type, "Description", description, nullptr);
}

// An id outside the table adds nothing and is not reported.
void VCFHeader::addStandardFormat(const char* id) {
  for (const StandardFormatDefinition* d = STANDARD_FORMAT_DEFINITIONS; d->id; ++d) {
    if (strcmp(d->id, id) == 0) {
      addFormat(d->id, d->number, d->type, d->description);
      return;
    }
  }
}

// A null id removes all items of the key. A key whose list becomes empty is dropped as well.
void VCFHeader::removeItem(const char* key, const char* id) {
  auto it = items.find(key);
  if (it == items.end()) return;
  if (id)
    std::erase_if(it->second, [&](const VCFHeaderItem& item) { return item.id == id; });
  else
    it->second.clear();
  if (it->second.empty()) items.erase(it);
}

// Uses pos as findLine() does: it moves past each item looked at, so repeated calls walk the
// matches, or all items of the key when id is null. The result points into the list, so adding or
// removing items can invalidate it.
const VCFHeaderItem* VCFHeader::findItem(const char* key, const char* id, int& pos) const {
  auto it = items.find(key);
  if (it == items.end() || pos < 0) return nullptr;
  const std::vector<VCFHeaderItem>& list = it->second;
  if (!id) {
    if (static_cast<size_t>(pos) >= list.size()) return nullptr;
    return &list[pos++];
  }
  while (static_cast<size_t>(pos) < list.size()) {
    const VCFHeaderItem& item = list[pos++];
    if (item.id == id) return &item;
  }
  return nullptr;
}

VCFHeaderItem* VCFHeader::findItem(const char* key, const char* id, int& pos) {
  // The cast only restores access that the caller already has, as this overload runs on a
  // non-const header.
  return const_cast<VCFHeaderItem*>(std::as_const(*this).findItem(key, id, pos));
}

// Looks at the first item with this id. True means the item exists; an attribute it lacks still
// comes back as null. The pointers lead into the item's strings, after the '=', and a quoted
// description keeps its quotes.
bool VCFHeader::getDefinition(const char* key, const char* id, const char** number,
                              const char** type, const char** description) const {
  int pos = 0;
  const VCFHeaderItem* item = findItem(key, id, pos);
  if (!item) return false;
  const char* found[3] = {nullptr, nullptr, nullptr};
  static const std::string_view kNames[3] = {"Number=", "Type=", "Description="};
  for (const std::string& a : item->attributes) {
    // The first attribute of each name wins; later repeats are ignored.
    for (int k = 0; k < 3; ++k)
      if (!found[k] && startsWith(a, kNames[k])) found[k] = a.c_str() + kNames[k].size();
  }
  if (number) *number = found[0];
  if (type) *type = found[1];
  if (description) *description = found[2];
  return true;
}

bool VCFHeader::getInfo(const char* id, const char** number, const char** type,
                        const char** description) const {
  return getDefinition("INFO", id, number, type, description);
}

bool VCFHeader::getFormat(const char* id, const char** number, const char** type,
                          const char** description) const {
  return getDefinition("FORMAT", id, number, type, description);
}

// Adds the other header's content to this one; on equal ids this header's item stays. A contig
// unknown here is refused by returning false, with its name in contig if given. Samples and lines
// have been added by then, so after false the header is partly merged.
bool VCFHeader::merge(const VCFHeader& other, std::vector<int>& sampleMap, std::string* contig) {
  sampleMap.resize(other.samples.size());
  for (size_t i = 0; i < other.samples.size(); ++i) {
    // Samples are appended even when the name is already here: with 2 samples here and 3 there,
    // sampleMap becomes 2, 3, 4.
    sampleMap[i] = static_cast<int>(samples.size());
    samples.push_back(other.samples[i]);
  }
  for (const std::string& l : other.lines)
    if (std::find(lines.begin(), lines.end(), l) == lines.end()) lines.push_back(l);
  for (const auto& [key, list] : other.items) {
    for (const VCFHeaderItem& item : list) {
      auto mine = items.find(key);
      if (mine != items.end() &&
          std::any_of(mine->second.begin(), mine->second.end(),
                      [&](const VCFHeaderItem& m) { return m.id == item.id; }))
        continue;
      // Only ids are compared; a contig present on both sides passes whatever its length says.
      if (key == "contig") {
        if (contig) *contig = item.id;
        return false;
      }
      items[key].push_back(item);
    }
  }
  return true;
}

// Keeps the first sample of each name and gives later ones a ":n" suffix; the order stays, so
// indexes from merge() remain valid. Returns whether a name was changed.
bool VCFHeader::uniquifySamples() {
  // Every name in use so far, given ones included, so a new name never
  // collides with an earlier or a later sample's name.
  std::unordered_map<std::string, int> count;
  for (const std::string& s : samples) ++count[s];
  bool repeated = count.size() < samples.size();
  if (!repeated) return false;
  std::unordered_map<std::string, int> seen;
  for (std::string& s : samples) {
    int c = seen[s]++;
    if (c == 0) continue;
    // Numbers start at the count of earlier occurrences and skip names in use: A, A, A:1 becomes
    // A, A:2, A:1, because A:1 was given to a later sample.
    for (int n = c;; ++n) {
      std::string candidate = s + ":" + std::to_string(n);
      if (!count.count(candidate)) {
        count[candidate] = 1;
        // The renamed sample still counts as an occurrence of its old name.
        s = std::move(candidate);
        seen[s] = 1;
        break;
      }
    }
  }
  return true;
}

// Groups the contig lines by their assembly attribute, keeping header order within each group.
// Contigs without that attribute come under the empty name.
std::map<std::string, std::vector<Contig>> VCFHeader::getContigsByAssembly() const {
  std::map<std::string, std::vector<Contig>> result;
  auto it = items.find("contig");
  if (it == items.end()) return result;
  for (const VCFHeaderItem& item : it->second) {
    Contig c{item.id.c_str(), 0, 0xffffffffu};
    std::string assembly;
    for (const std::string& a : item.attributes) {
      if (startsWith(a, "length="))
        c.length = static_cast<uint32_t>(strtol(a.c_str() + 7, nullptr, 10));
      else if (startsWith(a, "assembly="))
        assembly = a.substr(9);
    }
    result[assembly].push_back(c);
  }
  return result;
}

namespace {

// ISO 8601 time to the second; the start of the Unix epoch gives 1970-01-01T00:00:00Z.
std::string utcNow() {
  char buf[64];
  const time_t now = time(nullptr);
  struct tm tm;
  gmtime_r(&now, &tm);
  strftime(buf, sizeof buf, "%FT%TZ", &tm);
  return buf;
}

}  // namespace

// Key and id both come from algo, so a second call for the same algorithm replaces the earlier
// record, while other algorithms keep theirs.
void addCommandLineHeader(VCFHeader& header, const std::string& algo, const std::string& commandLine) {
  const std::string key = "QuorvaneCommandLine." + algo;
  const std::string version = std::string("\"") + qv::kVersion + "\"";
  const std::string date = "\"" + utcNow() + "\"";
  const std::string cl = "\"" + commandLine + "\"";
  header.addItem(key.c_str(), algo.c_str(), "Version", version.c_str(), "Date", date.c_str(), "CommandLine",
                 cl.c_str(), nullptr);
}

// The same record as finished text, line end included, for output that does not pass through a
// VCFHeader. Attribute order and quoting match what addCommandLineHeader() and write() produce, so
// change them together.
std::string commandLineHeaderLine(const std::string& algo, const std::string& commandLine) {
  return "##QuorvaneCommandLine." + algo + "=<ID=" + algo + ",Version=\"" + qv::kVersion + "\",Date=\"" + utcNow() +
         "\",CommandLine=\"" + commandLine + "\">\n";
}
