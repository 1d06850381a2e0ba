/*
 * Composes the header of an output file, as BAM target arrays and as matching SAM text. Callers
 * fill the public line lists and add program records with addPG; build then writes @HD, @SQ, read
 * group, program, comment and other lines in that order. Lists left empty are taken from the
 * merged header, except for the program lines, which come from pgLines alone. Program lines that
 * share an ID are renamed by regroupPG on the way out.
 */
#include "readdata/bam/sam_header_builder.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <set>

#include "base/parse.h"
#include "base/version.h"
#include "readdata/bam/bam_record.h"
#include "readdata/bam/merged_header.h"

void formatHeaderLine(std::string& out, const char* tag,
                      const std::vector<std::pair<std::string, std::string>>& attrs) {
  out = "@";
  out += tag;
  for (const auto& [k, v] : attrs) {
    out += '\t';
    out += k;
    out += ':';
    out += v;
  }
}

void formatHeaderLineFromMap(std::string& out, const char* tag,
                             const std::map<std::string, std::string>& attrs) {
  out = "@";
  out += tag;
  auto add = [&](const std::string& k, const std::string& v) {
    out += '\t';
    out += k;
    out += ':';
    out += v;
  };
  auto id = attrs.find("ID");
  // ID goes first by hand because the map would put keys such as CL before it.
  if (id != attrs.end()) add(id->first, id->second);
  for (const auto& [k, v] : attrs)
    if (k != "ID") add(k, v);
}

void SamHeaderBuilder::addPG(const std::string& id, const std::string& commandLine,
                             const std::string& programName) {
  std::vector<std::pair<std::string, std::string>> attrs;
  attrs.emplace_back("ID", id);
  if (!programName.empty()) attrs.emplace_back("PN", programName);
  attrs.emplace_back("VN", qv::kVersion);
  attrs.emplace_back("CL", commandLine);
  std::string line;
  formatHeaderLine(line, "PG", attrs);
  pgLines.push_back(std::move(line));
}

// Program lines sharing an ID get distinct IDs (ID-1, ID-2, ... avoiding the
// IDs already present), grouped by ID in order of first appearance.
std::vector<std::string> SamHeaderBuilder::regroupPG(const std::vector<std::string>& lines) {
  std::vector<std::string> order;
  std::map<std::string, std::vector<std::map<std::string, std::string>>> groups;
  for (const std::string& line : lines) {
    std::map<std::string, std::string> m;
    split_map(line.c_str(), "\t", ":", m);
    // The record type has no colon, yet the split can leave it as a key; it is removed so that it
    // is not written as an attribute.
    m.erase("@PG");
    auto id = m.find("ID");
    // A line without ID cannot be grouped and is dropped.
    if (id == m.end()) continue;
    auto& g = groups[id->second];
    // An empty group means the ID is new, so `order` lists each ID once.
    if (g.empty()) order.push_back(id->second);
    g.push_back(std::move(m));
  }
  std::set<std::string> ids(order.begin(), order.end());
  std::vector<std::string> out;
  for (const std::string& id : order) {
    auto& g = groups[id];
    for (size_t k = 0; k < g.size(); k++) {
      if (k > 0) {
        // With IDs x, x and x-1 the second x would become x-1, which is taken, so the suffix is
        // added again and gives x-1-1. The first line of a group keeps its ID.
        std::string suffix = "-" + std::to_string(k);
        std::string nid = id + suffix;
        while (ids.count(nid)) nid += suffix;
        g[k]["ID"] = nid;
      }
      std::string line;
      formatHeaderLineFromMap(line, "PG", g[k]);
      out.push_back(std::move(line));
    }
  }
  return out;
}

BamHeader* SamHeaderBuilder::build() const {
  auto* h = static_cast<BamHeader*>(calloc(1, sizeof(BamHeader)));
  if (!h) throw std::bad_alloc();
  // Stands in when there is no merged header, so that the lookups below need no null test.
  static const MergedHeader kEmpty;
  const MergedHeader& mh = header ? *header : kEmpty;
  const std::vector<Contig>& tl = targets.empty() ? mh.contigs : targets;
  h->targetCount = int32_t(tl.size());
  if (!tl.empty()) {
    h->targetNames = static_cast<char**>(calloc(tl.size(), sizeof(char*)));
    h->targetLengths = static_cast<uint32_t*>(calloc(tl.size(), sizeof(uint32_t)));
    if (!h->targetNames || !h->targetLengths) {
      BamHeader::destroy(h);
      free(h);
      throw std::bad_alloc();
    }
  }
  // Without newline here; it is added next, so hdLine must not carry one either.
  std::string text = hdLine.empty() ? std::string("@HD\tVN:1.5\tSO:coordinate") : hdLine;
  text += '\n';
  for (size_t i = 0; i < tl.size(); i++) {
    const char* name = tl[i].name ? tl[i].name : "";
    h->targetNames[i] = strdup(name);
    h->targetLengths[i] = tl[i].length;
    text += "@SQ\tSN:";
    text += name;
    text += "\tLN:";
    text += std::to_string(tl[i].length);
    // Further attributes of a sequence come from the merged header by name, even when `targets`
    // replaces its contigs. SN and LN are already written and are skipped.
    auto sq = mh.sqLines.find(name);
    if (sq != mh.sqLines.end()) {
      for (const auto& [k, v] : sq->second.attrs) {
        if (k == "SN" || k == "LN") continue;
        text += '\t';
        text += k;
        text += ':';
        text += v;
      }
    }
    text += '\n';
  }
  auto addLines = [&](const std::vector<std::string>& lines) {
    for (const std::string& l : lines) {
      text += l;
      text += '\n';
    }
  };
  addLines(rgLines.empty() ? mh.rgLines : rgLines);
  // A single program line is written unchanged. From two on they pass through regroupPG, which
  // also reorders the attributes after ID by key.
  addLines(pgLines.size() >= 2 ? regroupPG(pgLines) : pgLines);
  addLines(coLines.empty() ? mh.coLines : coLines);
  addLines(otherLines.empty() ? mh.otherLines : otherLines);
  h->text = static_cast<char*>(malloc(text.size() + 1));
  if (!h->text) {
    BamHeader::destroy(h);
    free(h);
    throw std::bad_alloc();
  }
  // The NUL is copied too but not counted in textLen.
  memcpy(h->text, text.c_str(), text.size() + 1);
  h->textLen = uint32_t(text.size());
  return h;
}
