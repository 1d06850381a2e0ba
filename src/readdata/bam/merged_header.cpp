/*
 * Merges the headers of several BAM inputs and then fits the result to a reference. The merge
 * first builds the contig list and the per-input tid tables, then parses each header's text into
 * read groups, samples and lines, noting failures as it goes so that one run reports as many as it
 * can before throwing. The reference check runs after the merge and renumbers the contigs, so
 * merged indexes obtained before it may no longer hold. Many of the `const char*` values point
 * into map keys or attribute values held by the MergedHeader, so those entries must stay in place
 * for as long as contigs, samples or read groups are used.
 */
#include "readdata/bam/merged_header.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <set>
#include <stdexcept>
#include <string_view>
#include <unordered_set>

#include "base/error_format.h"
#include "base/strfmt.h"
#include "readdata/bam/bam_handle.h"
#include "readdata/bam/bam_record.h"

namespace {

// One parsed header line. The merge reuses a single object for all lines, so parseLine must reset
// each field and nothing may keep pointers into it.
struct HeaderLine {
  std::string tag;
  std::string text;
  HeaderAttrs attrs;
};

// A line counts only when it starts with '@' and has a tab after its tag.
bool parseLine(std::string_view line, HeaderLine& out) {
  if (line.empty() || line[0] != '@') return false;
  const size_t tab = line.find('\t');
  if (tab == std::string_view::npos) return false;
  // For "@RG", a tab and "ID:a", the tab is at 3, so substr(1, 2) gives "RG".
  out.tag.assign(line.substr(1, tab - 1));
  out.text.assign(line);
  out.attrs.clear();
  size_t p = tab + 1;
  for (;;) {
    size_t q = line.find('\t', p);
    std::string_view field = line.substr(p, q == std::string_view::npos ? std::string_view::npos : q - p);
    // Only the first colon splits, so "DT:10:30" gives key "DT" and value "10:30". A field without
    // a colon becomes a key with an empty value, and a key repeated in the line keeps its last
    // value.
    const size_t colon = field.find(':');
    if (colon == std::string_view::npos) out.attrs[std::string(field)] = std::string();
    else out.attrs[std::string(field.substr(0, colon))] = std::string(field.substr(colon + 1));
    if (q == std::string_view::npos) break;
    p = q + 1;
  }
  return true;
}

// Null means the key is absent, which callers can tell apart from a present but empty value.
const std::string* attr(const HeaderAttrs& a, const char* key) {
  auto it = a.find(key);
  return it == a.end() ? nullptr : &it->second;
}

// The pointer refers to the string inside `a`, so pass a map that outlives the result, not the
// scratch line's attributes.
const char* attrPtr(const HeaderAttrs& a, const char* key) {
  auto it = a.find(key);
  return it == a.end() ? nullptr : it->second.c_str();
}

// Keeps the first copy of each line in order of appearance. The set takes its own copy of the
// string, so moving the original out afterwards does not disturb later comparisons.
void dedupe(std::vector<std::string>& lines) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  out.reserve(lines.size());
  for (std::string& l : lines)
    if (seen.insert(l).second) out.push_back(std::move(l));
  lines.swap(out);
}

}  // namespace

// Appends to `h`, so it expects a freshly constructed one. Problems set `failed` and the scan goes
// on; the throw comes only at the end, when `h` is already partly filled.
void mergeInputHeaders(MergedHeader& h, const std::vector<BAMHandle*>& inputs) {
  bool failed = false;
  h.inputs = inputs;
  const size_t n = inputs.size();
  std::vector<const BamHeader*> headers(n, nullptr);

  for (size_t i = 0; i < n; ++i) {
    BAMHandle* in = inputs[i];
    if (!in->header) {
      try {
        // An exception is only printed here; the null check that follows turns it into a failure
        // for this input, and the other inputs are still examined.
        in->readHeader();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
      }
    }
    if (!in->header) {
      std::fprintf(stderr, ERRFMT("Cannot read header from BAM file %s\n"), in->path.c_str());
      failed = true;
      continue;
    }
    headers[i] = in->header;
    const BamHeader* bh = in->header;
    for (int32_t t = 0; t < bh->targetCount; ++t) {
      const char* name = bh->targetNames[t];
      auto it = h.contigIndex.find(name);
      if (it == h.contigIndex.end()) {
        // The index is the list size before the push, so it equals the slot filled next. The
        // contig's name points at the map key, which later insertions do not move.
        it = h.contigIndex.emplace(name, int32_t(h.contigs.size())).first;
        h.contigs.push_back(Contig{it->first.c_str(), 0, bh->targetLengths[t]});
      } else if (h.contigs[size_t(it->second)].length != bh->targetLengths[t]) {
        std::fprintf(stderr, ERRFMT("Incompatible contig length (%s) among input BAM files\n"), name);
        failed = true;
      }
    }
  }

  // A second pass is needed because the row width is the final merged count. With inputs {chr1,
  // chr2} and {chr2, chr3} the merged order is chr1, chr2, chr3, and the second input's row is
  // {-1, 0, 1}.
  h.inputTidByMerged.assign(n, {});
  h.nameByInputTid.assign(n, {});
  for (size_t i = 0; i < n; ++i) {
    h.inputTidByMerged[i].assign(h.contigs.size(), -1);
    if (!headers[i]) continue;
    for (int32_t t = 0; t < headers[i]->targetCount; ++t) {
      auto it = h.contigIndex.find(headers[i]->targetNames[t]);
      h.inputTidByMerged[i][size_t(it->second)] = t;
      h.nameByInputTid[i].push_back(it->first.c_str());
    }
  }

  // Read groups by ID across inputs: the first attributes seen, the inputs
  // carrying the ID and whether any of them disagrees.
  struct RgSeen {
    HeaderAttrs attrs;
    std::vector<std::string> paths;
    int clashes = 0;
  };
  std::map<std::string, RgSeen> rgSeen;

  h.readGroupIndex.assign(n, {});
  HeaderLine line;
  for (size_t i = 0; i < n; ++i) {
    if (!headers[i]) continue;
    const char* path = inputs[i]->path.c_str();
    const BamHeader* bh = headers[i];
    // The text ends at the first NUL or at textLen, whichever comes first, so NUL padding is not
    // parsed. A null text becomes an empty view and is reported below as lacking @HD and @RG.
    std::string_view text(bh->text ? bh->text : "", bh->text ? strnlen(bh->text, bh->textLen) : 0);
    bool hdMissing = true, rgMissing = true;
    size_t p = 0;
    while (p < text.size()) {
      size_t nl = text.find('\n', p);
      std::string_view raw = text.substr(p, nl == std::string_view::npos ? std::string_view::npos : nl - p);
      p = nl == std::string_view::npos ? text.size() : nl + 1;
      if (!parseLine(raw, line)) continue;
      const std::string& tag = line.tag;
      if (tag == "CO") {
        h.coLines.push_back(line.text);
      } else if (tag == "PG") {
        h.pgLines.push_back(line.text);
      } else if (tag == "HD") {
        hdMissing = false;
        const std::string* so = attr(line.attrs, "SO");
        // A missing SO counts as unsorted, the same as any value other than "coordinate".
        if (!so || *so != "coordinate") {
          std::fprintf(stderr, ERRFMT("BAM file %s is not sorted by coordinate\n"), path);
          failed = true;
        }
      } else if (tag == "SQ") {
        const std::string* sn = attr(line.attrs, "SN");
        const std::string* m5 = attr(line.attrs, "M5");
        if (!sn) {
          std::fprintf(stderr, ERRFMT("BAM file %s does not have SN at one @SQ line\n"), path);
          failed = true;
          continue;
        }
        // Checksums are compared only where M5 is given; an @SQ line without one is accepted.
        if (m5) {
          auto it = h.sqChecksums.find(*sn);
          if (it == h.sqChecksums.end()) {
            h.sqChecksums.emplace(*sn, *m5);
          } else if (it->second != *m5) {
            std::fprintf(stderr, ERRFMT("BAM file %s @SQ SN:%s M5:%s does not match M5:%s from previous input files\n"),
                         path, sn->c_str(), m5->c_str(), it->second.c_str());
            failed = true;
          }
        }
        // The lookup creates the entry on first sight. Parsed text always starts with '@', so an
        // empty text reliably marks a new name.
        MergedHeader::SqLine& sq = h.sqLines[*sn];
        if (sq.text.empty()) {
          sq.text = line.text;
        } else {
          const std::string* a1 = attr(sq.attrs, "AH");
          const std::string* a2 = attr(line.attrs, "AH");
          // An absent AH compares equal to an empty one, so only a real difference in value fails.
          if ((a1 ? *a1 : std::string()) != (a2 ? *a2 : std::string())) {
            std::fprintf(stderr, ERRFMT("Inconsistent AH tag in @SQ lines for SN:%s in the input headers\n"), sn->c_str());
            failed = true;
          }
        }
        // insert never overwrites, so a later line can only add fields that earlier ones lacked,
        // such as an M5.
        for (const auto& kv : line.attrs) sq.attrs.insert(kv);
      } else if (tag == "RG") {
        rgMissing = false;
        const std::string* id = attr(line.attrs, "ID");
        if (!id) {
          std::fprintf(stderr, ERRFMT("Readgroup from %s does not have ID\n"), path);
          failed = true;
          continue;
        }
        // Duplicates are errors only within one input. An ID "a" declared identically by two
        // inputs gets two ReadGroup entries, one per input, but a single entry in rgLines.
        auto& index = h.readGroupIndex[i];
        if (index.count(*id)) {
          std::fprintf(stderr, ERRFMT("Readgroup %s occurred more than once in BAM file %s\n"), id->c_str(), path);
          failed = true;
          continue;
        }
        auto key = index.emplace(*id, int32_t(h.readGroups.size())).first;
        h.readGroups.emplace_back();
        // The deque grows only at its end, so this reference and the addresses later handed out by
        // findReadGroup stay valid as groups are added.
        ReadGroup& rg = h.readGroups.back();
        rg.index = key->second;
        rg.header = &h;
        rg.attrs = line.attrs;
        rg.id = key->first.c_str();
        if (const std::string* sm = attr(rg.attrs, "SM")) {
          auto s = h.sampleIndex.find(*sm);
          if (s == h.sampleIndex.end()) {
            s = h.sampleIndex.emplace(*sm, int32_t(h.samples.size())).first;
            h.samples.push_back(s->first.c_str());
          }
          rg.sample = s->first.c_str();
          rg.sampleIndex = s->second;
        } else {
          std::fprintf(stderr, ERRFMT("Readgroup %s from BAM file %s has no SM tag\n"), id->c_str(), path);
          failed = true;
        }
        // These point into the group's own copy of the attributes, since the scratch line is
        // cleared for the next line. An absent field leaves null.
        rg.platform = attrPtr(rg.attrs, "PL");
        rg.center = attrPtr(rg.attrs, "CN");
        rg.library = attrPtr(rg.attrs, "LB");
        rg.platformUnit = attrPtr(rg.attrs, "PU");
        auto seen = rgSeen.find(*id);
        if (seen == rgSeen.end()) {
          seen = rgSeen.emplace(*id, RgSeen{line.attrs, {}, 0}).first;
          h.rgLines.push_back(line.text);
        } else if (seen->second.attrs != line.attrs) {
          seen->second.clashes++;
          failed = true;
        }
        seen->second.paths.push_back(path);
      } else {
        h.otherLines.push_back(line.text);
      }
    }
    if (hdMissing) {
      std::fprintf(stderr, ERRFMT("The header line (@HD) is missing in BAM file %s\n"), path);
      failed = true;
    }
    if (rgMissing) {
      std::fprintf(stderr, ERRFMT("There is no readgroup (@RG) in BAM file %s\n"), path);
      failed = true;
    }
  }

  // @SQ and @RG lines are already unique by name or ID; these three kinds have no key here, so
  // only identical text is dropped.
  dedupe(h.pgLines);
  dedupe(h.coLines);
  dedupe(h.otherLines);

  for (const auto& [id, seen] : rgSeen) {
    if (!seen.clashes) continue;
    std::string msg = "Readgroup " + id + " with different attributes is present in multiple bam files:  ";
    for (size_t k = 0; k < seen.paths.size(); ++k) {
      if (k) msg += ", ";
      msg += seen.paths[k];
    }
    msg += ".\n";
    std::fputs(msg.c_str(), stderr);
  }
  std::fflush(stderr);
  if (failed) throw std::runtime_error(ERRFMT("Invalid input BAM files"));
}

// Needs a header filled by mergeInputHeaders. The first loop only reads the header, so returning
// before the rebuild leaves it untouched.
int32_t MergedHeader::checkReference(const std::vector<Contig>& reference) {
  std::map<std::string, size_t> refPos;
  for (size_t k = 0; k < reference.size(); ++k) refPos.emplace(reference[k].name, k);
  bool failed = false;
  // Reference position -> merged contig, for the contigs that pass.
  std::map<size_t, Contig> byRef;
  for (const Contig& c : contigs) {
    auto it = refPos.find(c.name);
    if (it == refPos.end()) {
      std::fprintf(stderr, ERRFMT("Contig %s from the bam files is not present in the reference\n"), c.name);
      failed = true;
      continue;
    }
    if (reference[it->second].length != c.length) {
      // Which input declares it, so the user knows which file (or which
      // reference) to replace.
      std::string input;
      for (size_t i = 0; i < inputs.size() && input.empty(); ++i)
        for (const char* n : nameByInputTid[i])
          if (n && std::strcmp(n, c.name) == 0) {
            input = inputs[i]->path;
            break;
          }
      print_with_explanation(
          stderr, qv::format(ERRFMT("Contig %s has different size in the bam files than in the reference\n"), c.name),
          qv::format("%s declares %s with length %u (@SQ LN), the reference has length %u: the file was aligned "
                     "against another reference; give that reference, or realign the reads",
                     input.empty() ? "an input" : input.c_str(), c.name, c.length, reference[it->second].length));
      failed = true;
      continue;
    }
    byRef.emplace(it->second, c);
  }
  if (failed) {
    std::fflush(stderr);
    return -1;
  }
  // Clearing is harmless to the names: byRef holds copies of the contigs, and their names live in
  // contigIndex, whose keys are kept.
  contigs.clear();
  // Iterating by reference position gives the new order. With reference chr1, chr2, chr3 and
  // merged contigs chr3, chr1, byRef holds positions 0 and 2, so chr1 becomes 0 and chr3 becomes
  // 1; chr2 gets no index.
  for (auto& [pos, c] : byRef) {
    contigIndex[c.name] = int32_t(contigs.size());
    contigs.push_back(c);
  }
  int32_t result = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    inputTidByMerged[i].assign(contigs.size(), -1);
    int32_t prev = -1;
    for (size_t t = 0; t < nameByInputTid[i].size(); ++t) {
      const int32_t m = contigIndex[nameByInputTid[i][t]];
      inputTidByMerged[i][size_t(m)] = int32_t(t);
      // Merged indexes must not fall as the input's tids rise; gaps are fine. An input listing
      // chr2 then chr1 yields 1 then 0 and is reported. The renumbering has already been applied
      // when this returns -1.
      if (m < prev) {
        std::fprintf(stderr,
                       "Contigs in bam file %s are not in the same order as the reference contigs. The input "
                       "bam file need be sorted in the reference order.\n",
                       inputs[i]->path.c_str());
        result = -1;
      }
      prev = m;
    }
  }
  std::fflush(stderr);
  return result;
}

ReadGroup* MergedHeader::findReadGroup(const BamRecord* record, uint32_t input) {
  const uint8_t* t = record->findTag("RG");
  const char* path = input < inputs.size() ? inputs[input]->path.c_str() : "";
  if (!t) throw std::runtime_error(qv::format(ERRFMT("Read %s from %s has no readgroup\n"), record->qname(), path));
  // A Z or H value is NUL-terminated inside the record (the reader checks
  // the aux area); any other type cannot name a read group.
  const char* value = (t[0] == 'Z' || t[0] == 'H') ? reinterpret_cast<const char*>(t + 1) : "";
  // The lookup uses the record's own input, so equal IDs in different inputs resolve to separate
  // groups. The map's transparent comparison lets a string_view be searched without building a
  // string for each record.
  const auto& index = readGroupIndex[input];
  auto it = index.find(std::string_view(value));
  if (it == index.end())
    throw std::runtime_error(qv::format(ERRFMT("Read %s from %s has a readgroup %s not present in the BAM header\n"),
                                        record->qname(), path, value));
  return &readGroups[size_t(it->second)];
}

// The result follows the order in which names were first seen until checkReference renumbers, and
// the reference order afterwards.
int32_t MergedHeader::getContigIndex(const char* name) const {
  if (!name) return -1;
  auto it = contigIndex.find(name);
  return it == contigIndex.end() ? -1 : it->second;
}
