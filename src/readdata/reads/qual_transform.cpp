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

bool QualTransform::needsBIBD(const ReadGroup* group) {
  if (!group || group->index < 0 || size_t(group->index) >= groupTables.size()) return false;
  const GroupTable& e = groupTables[size_t(group->index)];
  return e.table >= 0 && size_t(e.table) < tableFlags.size() && !(tableFlags[size_t(e.table)] & 1);
}

void QualTransform::setTables(const std::vector<ReadQualCal*>& t, const std::vector<int32_t>& flags) {
  tables = t;
  tableFlags = flags;
  groupTables.assign(header ? header->readGroups.size() : 0, GroupTable{});
  // A table cannot be loaded until recalibration tables can be read, so no
  // group is ever covered: every group stays {-1, -1}.
  std::fputs("Warning: none of the QualCal tables is applicable to the input BAM files\n", stderr);
}

Read* QualTransform::apply(Read* read) {
  // Tables are installed by base quality recalibration; until a table covers
  // the read's group the read passes unchanged.
  return read;
}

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
