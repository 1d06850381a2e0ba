/*
 * Maps each read group of the merged header to at most one recalibration table and rewrites the
 * qualities of reads from mapped groups. setTables() builds the map; needsBIBD() and apply() then
 * look it up by read group index, so it must finish before reads flow through. A group without a
 * table has -1 there and its reads pass unchanged. The options class at the end only turns an
 * option text into settings.
 */
#include "readdata/reads/qual_transform.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "base/error_format.h"
#include "base/parse.h"
#include "readdata/bam/merged_header.h"
#include "readdata/reads/read.h"

QualTransform::QualTransform(MergedHeader* h) : ReadFilter("QualTransform"), header(h) {
  groupTables.assign(h ? h->readGroups.size() : 0, GroupTable{});
}

// Decides whether a read gets BI/BD fields while its record is being copied, which spares
// ensureBIBD() a later reallocation. True only when a table covers the group and bit 0 of that
// table's flags is clear.
bool QualTransform::needsBIBD(const ReadGroup* group) {
  if (!group || group->index < 0 || size_t(group->index) >= groupTables.size()) return false;
  const GroupTable& e = groupTables[size_t(group->index)];
  return e.table >= 0 && size_t(e.table) < tableFlags.size() && !(tableFlags[size_t(e.table)] & 1);
}

void QualTransform::setTables(const std::vector<ReadQualTable*>& t, const std::vector<int32_t>& flags) {
  tables = t;
  tableFlags = flags;
  groupTables.assign(header ? header->readGroups.size() : 0, GroupTable{});
  if (!header) return;
  bool any = false;
  for (const ReadGroup& rg : header->readGroups) {
    if (!rg.id || !rg.platform) continue;
    int32_t table = -1, number = -1;
    for (size_t k = 0; k < tables.size(); k++) {
      // Asked first without a platform, so a group listed in two tables is an error even when its
      // platform is unknown to both.
      const int32_t n = tables[k]->getReadGroupIndex(rg.id, nullptr);
      if (n < 0) continue;
      if (table >= 0) {
        std::fprintf(stderr, "Error: read group %s is in more than one QualCal tables\n", rg.id);
        throw std::invalid_argument(ERRFMT("Conflicting QualCal tables"));
      }
      table = int32_t(k);
      number = n;
    }
    if (table < 0) continue;
    // A platform unknown to the table leaves the group's entry at -1, so its reads keep their
    // qualities.
    if (tables[size_t(table)]->getReadGroupIndex(rg.id, rg.platform) < 0) {
      std::fprintf(stderr, "Warning: read group %s has an unknown platform %s, quality correction will not be applied\n",
                   rg.id, rg.platform);
      continue;
    }
    groupTables[size_t(rg.index)] = GroupTable{table, number};
    any = true;
  }
  if (!any) std::fputs("Warning: none of the QualCal tables is applicable to the input BAM files\n", stderr);
}

// Changes the read in place and returns the same pointer. tableFlags is indexed by table number
// and needs one entry per table.
Read* QualTransform::apply(Read* read) {
  const ReadGroup* rg = read->readGroup;
  if (!rg || rg->index < 0 || size_t(rg->index) >= groupTables.size()) return read;
  const GroupTable& g = groupTables[size_t(rg->index)];
  if (g.table < 0 || g.tableReadGroup < 0) return read;
  uint8_t* bi = nullptr;
  uint8_t* bd = nullptr;
  // Otherwise both pointers stay null and recalibrate() skips them. A plain Read returns the
  // shared default text, which must not be written to.
  if (!(tableFlags[size_t(g.table)] & 1) && dynamic_cast<BAMRead*>(read)) {
    // The record's own BI/BD fields are rewritten in place; a read without
    // them gets them first ("N" per base).
    read->ensureBIBD();
    bi = reinterpret_cast<uint8_t*>(const_cast<char*>(read->biQuals()));
    bd = reinterpret_cast<uint8_t*>(const_cast<char*>(read->bdQuals()));
  }
  tables[size_t(g.table)]->recalibrate(*read, read->quals, bi, bd, g.tableReadGroup);
  return read;
}

// The table setting is required and taken out of the map, leaving only the others as given. A
// rejected value or unknown key clears ok but the loop goes on, so later problems are reported
// too. Null text changes nothing and succeeds.
bool QualCalFilter::parseOptions(const char* text) {
  if (!text) return true;
  options.clear();
  split_map(text, ",", "=", options);
  auto t = options.find("table");
  if (t == options.end()) {
    std::fprintf(stderr, "%s: missing param table\n", name.c_str());
    return false;
  }
  tablePath = t->second;
  options.erase(t);
  bool ok = true;
  for (const auto& [key, value] : options) {
    if (key == "prior") {
      prior = std::strtod(value.c_str(), nullptr);
    } else if (key == "min_qual") {
      minQual = int32_t(std::strtol(value.c_str(), nullptr, 10));
    } else if (key == "indel") {
      bool on = true;
      if (parse_bool(value.c_str(), &on) != 0) {
        std::fprintf(stderr, "%s: Unknown indel val %s\n", name.c_str(), value.c_str());
        ok = false;
      } else {
        noIndel = !on;
      }
    } else if (key == "levels") {
      std::vector<std::string> pieces;
      // Slashes separate the levels because a comma already ends a setting: levels=10/20/30 gives
      // 10, 20 and 30.
      split_string(value.c_str(), "/", pieces);
      for (const std::string& p : pieces) {
        const long v = std::strtol(p.c_str(), nullptr, 10);
        if (v < 0) {
          std::fprintf(stderr, "%s: Negative level %s\n", name.c_str(), p.c_str());
          ok = false;
        } else {
          levels.push_back(int32_t(v));
        }
      }
    } else if (key == "rounding_down") {
      if (parse_bool(value.c_str(), &roundingDown) != 0) {
        std::fprintf(stderr, "%s: Unknown rounding val %s\n", name.c_str(), value.c_str());
        ok = false;
      }
    } else {
      std::fprintf(stderr, "%s: Unknown param %s\n", name.c_str(), key.c_str());
      ok = false;
    }
  }
  return ok;
}

void QualCalFilter::printUsage() {
  std::fprintf(stdout, "%s option:\n", name.c_str());
  std::fprintf(stdout,
               "\n\t--read_filter %s,prior=FLOAT,min_qual=INT,indel=true/false,levels=l1/l2/l3,"
               "rounding_down=true/false\n",
               name.c_str());
  std::fprintf(stdout, "\n");
}

namespace {
TemplateReadFilterBuilder<QualCalFilter> qualCalBuilder("QualCalFilter");
}  // namespace
