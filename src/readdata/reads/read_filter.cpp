/*
 * Holds the table of filter builders and three filters, which judge a read by mapping quality, by
 * what clipping leaves of it, and by its SAM flag bits. Static builders enter the first two in the
 * table; a caller finds a builder by name, and its create() passes the option text to
 * parseOptions(). Parsing has to be over before apply() runs, because apply() reads the settings
 * without a lock and changes none of them. The parsers write each problem to stderr and carry on,
 * so one attempt shows all the mistakes, and report failure only at the end.
 */
#include "readdata/reads/read_filter.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>

#include "base/parse.h"
#include "readdata/reads/read.h"

std::map<std::string, ReadFilterBuilder*>& read_filter_registry() {
  // Built on first use, so static builders may register from any
  // translation unit regardless of initialisation order.
  static std::map<std::string, ReadFilterBuilder*> registry;
  return registry;
}

ReadFilterBuilder* find_read_filter_builder(const std::string& name) {
  auto& reg = read_filter_registry();
  // find() rather than operator[], which would add a null builder under every unknown name that is
  // asked for.
  auto it = reg.find(name);
  return it == reg.end() ? nullptr : it->second;
}

namespace {

// Constructing these objects is what registers the filters. The registry keeps their plain
// addresses, which static storage keeps valid while the program runs.
TemplateReadFilterBuilder<MapQualFilter> mapQualBuilder("MapQualFilter");
TemplateReadFilterBuilder<OverclippingFilter> overclippingBuilder("OverclippingFilter");

// Decimal integer; a text that is not a number reads as 0.
int32_t decimal(const std::string& v) { return int32_t(std::strtol(v.c_str(), nullptr, 10)); }

// "true"/"false" in any case; false when the text is neither.
bool true_false(const std::string& v, bool* out) { return parse_bool(v.c_str(), out) == 0; }

struct FlagName {
  const char* name;
  uint16_t bit;
  const char* descr;
};

// Used both to parse flag names and to print the usage table, so a new row is accepted and listed
// at once. Bits must lie within 0xfff, since parsing cuts off anything higher.
const FlagName kFlagNames[] = {
    {"PAIRED", 0x1, "paired-end (or multiple-segment) sequencing technology"},
    {"PROPER_PAIR", 0x2, "each segment properly aligned according to the aligner"},
    {"UNMAP", 0x4, "segment unmapped"},
    {"MUNMAP", 0x8, "next segment in the template unmapped"},
    {"REVERSE", 0x10, "SEQ is reverse complemented"},
    {"MREVERSE", 0x20, "SEQ of the next segment in the template is reversed"},
    {"READ1", 0x40, "the first segment in the template"},
    {"READ2", 0x80, "the last segment in the template"},
    {"SECONDARY", 0x100, "secondary alignment"},
    {"QCFAIL", 0x200, "not passing quality controls"},
    {"DUP", 0x400, "PCR or optical duplicate"},
    {"SUPPLEMENTARY", 0x800, "supplementary alignment"},
};

}  // namespace

// ---- MapQualFilter

Read* MapQualFilter::apply(Read* read) {
  // 255 (unavailable) is above every threshold, so such reads are kept.
  return int32_t(read->mapq) >= minMapQual ? read : nullptr;
}

// The threshold is inclusive: min_map_qual=20 keeps a read of quality 20 and drops one of 19. A
// null text leaves the default of 10.
bool MapQualFilter::parseOptions(const char* options) {
  if (!options) return true;
  std::map<std::string, std::string> kv;
  split_map(options, ",", "=", kv);
  bool ok = true;
  for (const auto& [key, value] : kv) {
    if (key == "min_map_qual") {
      minMapQual = decimal(value);
    } else {
      std::fprintf(stderr, "%s: Unknown option %s\n", name.c_str(), key.c_str());
      ok = false;
    }
  }
  return ok;
}

void MapQualFilter::printUsage() {
  std::fprintf(stdout, "%s option:\n", name.c_str());
  std::fprintf(stdout, "\n\t--read_filter %s,min_map_qual=INT\n", name.c_str());
  std::fprintf(stdout, "\n");
}

// ---- OverclippingFilter

Read* OverclippingFilter::apply(Read* read) {
  int left = 0, right = 0;
  read->countClippedBases(left, right, 0);
  // With the default limit of 30, a read of 100 bases clipped by 40 on the left and 35 on the
  // right has 25 left and is dropped. Clipped by 75 on the left alone it also has 25 left, but
  // only one clipped end, so it is kept unless countBothEnds is false.
  const int aligned = read->len - left - right;
  if (aligned >= minAlignLen) return read;
  // A short read with no clipping has 0 ends and is kept in both modes: it is short, but not
  // through clipping.
  const int ends = (left != 0) + (right != 0);
  if (countBothEnds ? ends == 2 : ends >= 1) return nullptr;
  return read;
}

bool OverclippingFilter::parseOptions(const char* options) {
  if (!options) return true;
  std::map<std::string, std::string> kv;
  split_map(options, ",", "=", kv);
  bool ok = true;
  for (const auto& [key, value] : kv) {
    if (key == "min_align_len") {
      minAlignLen = decimal(value);
      // The negative value is already stored at this point; the false result is what makes the
      // builder discard the filter.
      if (minAlignLen < 0) {
        std::fprintf(stderr, "%s: min_align_len need be non-negative\n", name.c_str());
        ok = false;
      }
    } else if (key == "count_both_ends") {
      if (!true_false(value, &countBothEnds)) {
        std::fprintf(stderr, "%s: Unknown count_both_ends val %s\n", name.c_str(), value.c_str());
        ok = false;
      }
    } else {
      std::fprintf(stderr, "%s: Unknown option %s\n", name.c_str(), key.c_str());
      ok = false;
    }
  }
  return ok;
}

void OverclippingFilter::printUsage() {
  std::fprintf(stdout, "%s option:\n", name.c_str());
  std::fprintf(stdout, "\n\t--read_filter %s,min_align_len=INT,count_both_ends=true/false\n", name.c_str());
  std::fprintf(stdout, "\n");
}

// ---- FlagFilter

Read* FlagFilter::apply(Read* read) {
  // In drop mode a read with any mask bit is dropped; in keep mode only such a read is kept. An
  // empty mask therefore keeps everything in drop mode, the initial state, and nothing in keep
  // mode.
  const bool hit = (read->flagWord() & mask) != 0;
  return hit != dropMode ? read : nullptr;
}

// Reduces the ordered items to one mode and one mask, so that apply() needs a single test per
// read. A later item overrides earlier ones on the bits it names. For drop=all,pass=READ1 the
// first item gives keep mode with an empty mask and the second adds 0x40, so only reads with that
// bit are kept.
void FlagFilter::fold(uint32_t startMask) {
  bool drop = true;
  uint32_t m = startMask;
  for (const Item& it : items) {
    // All twelve bits together make earlier items and the start mask irrelevant. pass=all leads to
    // drop mode and drop=all to keep mode, both with an empty mask that later items can widen.
    if (it.bits == 0xfff) {
      drop = it.pass;
      m = 0;
    } else if (drop != it.pass) {
      // A drop item in drop mode or a pass item in keep mode widens the mask.
      m |= it.bits;
    } else {
      // The item works against the current mode, so its bits leave the mask:
      // drop=DUP+SECONDARY,pass=DUP goes from 0x500 to 0x100.
      m &= ~uint32_t(it.bits);
    }
  }
  dropMode = drop;
  mask = m;
}

// The start mask acts like a drop item placed before the others, so the items can take bits out of
// it again: 0x400 with the item pass=DUP folds to 0.
FlagFilter* FlagFilter::forMask(uint32_t m) const {
  FlagFilter* f = new FlagFilter();
  f->items = items;
  f->fold(m & 0xfff);
  return f;
}

bool FlagFilter::parseOptions(const char* options) {
  if (!options) return true;
  items.clear();
  // A vector of pairs, not a map, because fold() depends on the order of the items and the same
  // key may occur several times.
  std::vector<std::pair<std::string, std::string>> pieces;
  split_pairs(options, ",", "=", pieces);
  bool ok = true;
  for (const auto& [key, value] : pieces) {
    if (key != "pass" && key != "drop") {
      std::fprintf(stderr, "%s: Unknown option %s\n", name.c_str(), key.c_str());
      ok = false;
      continue;
    }
    std::vector<std::string> flags;
    split_string(value.c_str(), "+", flags);
    if (flags.empty()) {
      std::fprintf(stderr, "%s: Empty %s\n", name.c_str(), key.c_str());
      ok = false;
    }
    uint32_t bits = 0;
    for (const std::string& p : flags) {
      if (p == "all") {
        if (flags.size() > 1) {
          std::fprintf(stderr, "%s: \"all\" cannot be combined with other flags with \"+\"\n", name.c_str());
          ok = false;
        } else {
          // Cut to 0xfff when the item is stored, which is the value fold() takes as the whole
          // set.
          bits = 0xffff;
        }
        continue;
      }
      unsigned v = 0;
      if (parse_uint(p.c_str(), &v) == 0) {
        if (v >= 0x80000000u) {
          std::fprintf(stderr, "%s: Unknown bam flag value %s\n", name.c_str(), p.c_str());
          ok = false;
          continue;
        }
        bits |= v;
        continue;
      }
      bool found = false;
      for (const FlagName& n : kFlagNames) {
        if (strcasecmp(n.name, p.c_str()) == 0) {
          bits |= n.bit;
          found = true;
          break;
        }
      }
      if (!found) {
        std::fprintf(stderr, "%s: Unknown bam flag value %s\n", name.c_str(), p.c_str());
        ok = false;
      }
    }
    // The item is stored even after an error in its value; the false result tells the caller not
    // to use the filter.
    items.push_back(Item{key == "pass", uint16_t(bits & 0xfff)});
  }
  // apply() looks only at the folded mode and mask, so this must follow the last change to the
  // items.
  fold(0);
  return ok;
}

void FlagFilter::printUsage() {
  std::fprintf(stdout, "%s option:\n", name.c_str());
  std::fprintf(stdout, "\n\t--read_filter %s,drop=xxx,pass=yyy\n\n", name.c_str());
  std::fputs(
      "\tFlagFilter option supports any combinations of drop and pass,\n\tseparated by ',', while drop/pass "
      "value could be 'all' or \n\tcombination of bam flags separated by '+'.\n\tbam flag can be abbreviation "
      "(case-insensitive) or bits as: \n\n",
      stdout);
  std::fprintf(stdout, "\t%*s\tflag\tdescr\n", 16, "abbr");
  std::fputs("\t--------------------------------------------------------------------\n", stdout);
  for (const FlagName& n : kFlagNames) std::fprintf(stdout, "\t%*s\t0x%x\t%s\n", 16, n.name, n.bit, n.descr);
  std::fprintf(stdout, "\n");
}
