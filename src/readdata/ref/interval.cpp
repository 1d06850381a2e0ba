#include "readdata/ref/interval.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "base/error_format.h"
#include "base/parse.h"
#include "base/strfmt.h"

namespace {

constexpr uint32_t kMax = Interval::kWholeEnd;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Unsigned decimal digits at p; false when there are none or the value does
// not fit in 32 bits.
bool scan_u32(const char*& p, uint32_t& out) {
  if (*p < '0' || *p > '9') return false;
  uint64_t v = 0;
  while (*p >= '0' && *p <= '9') {
    v = v * 10 + uint64_t(*p - '0');
    if (v > kMax) return false;
    ++p;
  }
  out = uint32_t(v);
  return true;
}

// One line without its line terminator; false at the end of the file or on a
// read error (tell them apart with ferror).
bool read_line(FILE* f, std::string& line) {
  line.clear();
  int c;
  bool any = false;
  while ((c = std::getc(f)) != EOF) {
    any = true;
    if (c == '\n') break;
    line.push_back(char(c));
  }
  return any && !std::ferror(f);
}

std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && is_blank(s[b])) ++b;
  while (e > b && is_blank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

bool starts_with(const std::string& s, const char* p) { return s.compare(0, std::strlen(p), p) == 0; }

// A BED coordinate: decimal only. Values beyond 32 bits that still fit the
// 64-bit parser clamp to the largest position (the contig end); longer digit
// runs are out of range.
enum class NumResult { kOk, kInvalid, kRange };
NumResult parse_bed_number(const std::string& s, uint32_t& out) {
  if (s.empty()) return NumResult::kInvalid;
  for (char c : s)
    if (c < '0' || c > '9') return NumResult::kInvalid;
  errno = 0;
  unsigned long long v = std::strtoull(s.c_str(), nullptr, 10);
  if (errno == ERANGE) return NumResult::kRange;
  out = v > kMax ? kMax : uint32_t(v);
  return NumResult::kOk;
}

void sort_by_range(std::vector<Interval>& v) {
  std::stable_sort(v.begin(), v.end(), [](const Interval& a, const Interval& b) {
    return a.begin != b.begin ? a.begin < b.begin : a.end < b.end;
  });
}

}  // namespace

std::string Interval::toString() const {
  return qv::format("%s:%u-%u", contig ? contig : "", begin + 1, end);
}

namespace {

// The range after a region's ':' (p); false when it is malformed. A blank
// range is the whole contig.
bool parse_range(const char* p, uint32_t& begin, uint32_t& end) {
  begin = 0;
  end = kMax;
  const char* q = p;
  while (is_blank(*q)) ++q;
  if (*q == '\0') return true;  // "chr1:" names the whole contig
  uint32_t pos, second;
  if (!scan_u32(p, pos) || pos == 0) return false;
  uint32_t b = pos - 1, e;
  if (*p == '\0') {
    e = pos;
  } else {
    char sep = *p++;
    if (sep != '-' && sep != '+') return false;
    if (*p == '\0') {
      e = kMax;
    } else {
      if (!scan_u32(p, second)) return false;
      if (sep == '-') {
        // An end is a position too: "chr1:1-0" is no empty range.
        if (second == 0) return false;
        e = second;
      } else {
        uint64_t x = uint64_t(b) + second;
        e = x > kMax ? kMax : uint32_t(x);
      }
    }
  }
  // Trailing text after the range is refused rather than silently ignored.
  while (is_blank(*p)) ++p;
  if (*p != '\0') return false;
  if (b > e) return false;
  begin = b;
  end = e;
  return true;
}

}  // namespace

bool parseInterval(Interval& iv, char* text, const ContigMap* names, std::string* why) {
  iv.contig = text;
  iv.begin = 0;
  iv.end = kMax;
  // "{name}" and "{name}:range" say where the name ends, whatever it holds.
  if (text[0] == '{') {
    char* close = std::strrchr(text, '}');
    if (close && (close[1] == '\0' || close[1] == ':')) {
      const bool ranged = close[1] == ':';
      *close = '\0';
      iv.contig = text + 1;
      return !ranged || parse_range(close + 2, iv.begin, iv.end);
    }
  }
  char* colon = std::strrchr(text, ':');
  if (!colon) return true;
  const bool whole = names && names->count(text);
  if (!whole && colon - text == 7 && std::strncmp(text, "NO_COOR", 7) == 0) {
    *colon = '\0';
    return true;
  }
  uint32_t b, e;
  const bool ranged = parse_range(colon + 1, b, e);
  if (whole) {
    const std::string before(text, size_t(colon - text));
    if (ranged && names->count(before)) {
      // Both readings name a contig of the reference: taking either would
      // silently run on a region the user may not have meant.
      if (why) {
        const std::string range = colon + 1;
        *why = qv::format(
            "%s is ambiguous: it names the contig %s, and the range %s of the contig %s; write {%s} for the "
            "whole contig, or {%s}:%s for the range",
            text, text, range.c_str(), before.c_str(), text, before.c_str(), range.c_str());
      }
      return false;
    }
    return true;
  }
  if (!ranged) return false;
  *colon = '\0';
  iv.begin = b;
  iv.end = e;
  return true;
}

namespace {

// A decimal number at p, with its sign as typed; false when there is none.
bool scan_typed(const char*& p, std::string& typed) {
  const char* from = p;
  if (*p == '-') ++p;
  if (*p < '0' || *p > '9') {
    p = from;
    return false;
  }
  while (*p >= '0' && *p <= '9') ++p;
  typed.assign(from, size_t(p - from));
  return true;
}

// Positions from `from` to the end of `s`: digits, or digits, one of `seps`
// and digits.
bool is_positions(const std::string& s, size_t from, const char* seps) {
  size_t i = from;
  auto digits = [&] {
    const size_t first = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > first;
  };
  if (!digits()) return false;
  if (i < s.size() && std::strchr(seps, s[i])) {
    ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

// True when `piece`, an item after a comma, continues a number written in
// groups of three: exactly three digits, then the end or '-' or '+' and the
// rest of the range.
bool is_group(const std::string& piece) {
  if (piece.size() < 3) return false;
  for (size_t i = 0; i < 3; ++i)
    if (piece[i] < '0' || piece[i] > '9') return false;
  return piece.size() == 3 || piece[3] == '-' || piece[3] == '+';
}

// Thousands separators cut a range into several comma-separated items
// ("chr1:1,000-2,000" reads as "chr1:1", "000-2", "000"). Only a number
// written in groups of three is read that way: after an item whose range is
// positions, each next item that is a group of three (is_group) and names no
// contig of `names` is a piece of it, when the number it follows has one to
// three digits of its own or is itself made of such pieces. Any other comma
// separates items. Returns how many items from `i` on make up the range as
// written (1 when no piece follows, and always without the contig names).
size_t range_pieces(const std::vector<std::string>& items, size_t i, const ContigMap* names) {
  const std::string& item = items[i];
  const size_t colon = item.rfind(':');
  if (!names || colon == std::string::npos || colon == 0 || names->count(item) ||
      !is_positions(item, colon + 1, "-+"))
    return 1;
  // The digits the range ends with: a leading group of 1 to 3 digits, or
  // the last piece's group.
  auto leading = [](const std::string& s) {
    size_t digits = 0;
    while (digits < s.size() && s[s.size() - 1 - digits] >= '0' && s[s.size() - 1 - digits] <= '9') ++digits;
    return digits >= 1 && digits <= 3;
  };
  size_t n = 1;
  bool grouped = leading(item);
  while (grouped && i + n < items.size() && is_group(items[i + n]) && !names->count(items[i + n])) {
    const std::string& piece = items[i + n];
    ++n;
    grouped = piece.size() == 3 || leading(piece);
  }
  return n;
}

bool is_zero(const std::string& number) { return number.find_first_not_of('0') == std::string::npos; }

// Why parseInterval refused `item`, when thousands separators, a start or end
// below 1 or a range whose start lies after its end is the cause; else empty.
// A negative number is quoted as typed: read unsigned it would wrap to a huge
// position.
std::string parseFailureReason(const std::string& item) {
  const size_t colon = item.rfind(':');
  if (colon == std::string::npos) return std::string();
  const std::string range = item.substr(colon + 1);
  if (range.find(',') != std::string::npos && range.find_first_not_of("0123456789,-+") == std::string::npos) {
    std::string plain = item.substr(0, colon + 1);
    for (char c : range)
      if (c != ',') plain += c;
    return "write positions without separators: " + plain;
  }
  const char* p = item.c_str() + colon + 1;
  while (is_blank(*p)) ++p;
  std::string start, end;
  if (!scan_typed(p, start)) return std::string();
  if (start[0] == '-' || is_zero(start)) return qv::format("its start %s is not a position from 1", start.c_str());
  if (*p++ != '-' || !scan_typed(p, end)) return std::string();
  if (end[0] == '-' || is_zero(end)) return qv::format("its end %s is not a position from 1", end.c_str());
  if (*p != '\0') return std::string();
  if (std::strtoull(start.c_str(), nullptr, 10) > std::strtoull(end.c_str(), nullptr, 10))
    return qv::format("its start %s is after its end %s; write the range as start-end", start.c_str(), end.c_str());
  return std::string();
}

// Parses each comma-separated item of `text`, handing the intervals with a
// contig to `add` (their contig valid during the call). At a bad item prints
// "Failed to parse interval string" with the reason (unless `report` is
// false) and returns false.
template <class Add>
bool parse_items(const char* text, const ContigMap* names, bool report, Add&& add) {
  std::vector<std::string> items;
  split_string(text, ",", items);
  for (size_t i = 0; i < items.size(); ++i) {
    const size_t pieces = range_pieces(items, i, names);
    std::vector<char> buf(items[i].begin(), items[i].end());
    buf.push_back('\0');
    Interval iv;
    std::string why;
    if (pieces > 1 || !parseInterval(iv, buf.data(), names, &why)) {
      if (report) {
        std::string shown = items[i];
        for (size_t k = 1; k < pieces; ++k) shown += "," + items[i + k];
        print_with_explanation(stderr, "Failed to parse interval string " + shown + "\n",
                               why.empty() ? parseFailureReason(shown) : why);
      }
      return false;
    }
    if (iv.contig[0] != '\0') add(iv);
  }
  return true;
}

}  // namespace

bool parseIntervals(char* text, IntervalMap& map, const ContigMap* names, bool report) {
  if (!text) return true;
  return parse_items(text, names, report, [&](Interval iv) {
    auto it = map.try_emplace(iv.contig).first;
    iv.contig = it->first.c_str();
    it->second.push_back(iv);
  });
}

size_t mergeIntervals(IntervalMap& map) {
  size_t total = 0;
  for (auto it = map.begin(); it != map.end();) {
    std::vector<Interval>& v = it->second;
    if (v.empty()) {
      it = map.erase(it);
      continue;
    }
    sort_by_range(v);
    std::vector<Interval> out;
    for (const Interval& iv : v) {
      if (iv.begin >= iv.end) continue;
      if (!out.empty() && iv.begin <= out.back().end)
        out.back().end = std::max(out.back().end, iv.end);
      else
        out.push_back(Interval{it->first.c_str(), iv.begin, iv.end});
    }
    v.swap(out);
    total += v.size();
    ++it;
  }
  return total;
}

void IntervalList::addTarget(const char* contig, uint32_t begin, uint32_t end, std::string name, int32_t line) {
  auto it = contigIndex_.try_emplace(contig, int32_t(contigIndex_.size())).first;
  size_t idx = size_t(it->second);
  if (targets_.size() <= idx) targets_.resize(idx + 1);
  TargetInterval t;
  t.contig = it->first.c_str();
  t.begin = begin;
  t.end = end;
  t.strand = 0;
  t.name = std::move(name);
  t.line = line;
  targets_[idx].push_back(std::move(t));
}

bool IntervalList::parse(const char* text, const ContigMap* names) {
  text_ = text ? text : "";
  const bool ok = parse_items(text_.c_str(), names, true,
                              [&](const Interval& iv) { addTarget(iv.contig, iv.begin, iv.end, std::string()); });
  targetCache_.clear();
  return ok;
}

void IntervalList::append(const IntervalList& other) {
  if (kind_ == kPicard && other.kind_ == kPicard) {
    for (const Contig& c : other.headerContigs_) {
      auto ins = contigIndex_.try_emplace(c.name, int32_t(contigIndex_.size()));
      if (!ins.second) continue;
      headerContigs_.push_back(Contig{ins.first->first.c_str(), c.begin, c.length});
      targets_.resize(headerContigs_.size());
    }
  } else if (kind_ != other.kind_) {
    // A header that covers only some of the targets checks nothing: each
    // contig is then checked by name, as a BED file's are.
    kind_ = kBed;
    headerContigs_.clear();
  }
  for (const auto& per : other.targets_)
    for (const TargetInterval& t : per) {
      addTarget(t.contig, t.begin, t.end, t.name, t.line);
      targets_[size_t(contigIndex_.at(t.contig))].back().strand = t.strand;
    }
  if (!other.path_.empty()) path_ = path_.empty() ? other.path_ : path_ + "," + other.path_;
  if (!other.text_.empty()) text_ = text_.empty() ? other.text_ : text_ + "," + other.text_;
  total_ += other.total_;
  targetCache_.clear();
}

bool IntervalList::load(const std::string& path, const ContigMap* names) {
  path_ = path;
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) {
    int e = errno;
    std::fprintf(stderr, "Failed to open file %s: %s\n", path.c_str(), std::strerror(e));
    return false;
  }
  // The first line that tells decides the kind.
  int kind = kStrings;
  int lineNo = 0;
  std::string line;
  while (read_line(f, line)) {
    ++lineNo;
    if (line.size() > 1023) line.resize(1023);
    if (starts_with(line, "#")) continue;
    if (starts_with(line, "@")) {
      if (starts_with(line, "@HD\t")) {
        kind = kPicard;
        break;
      }
      continue;
    }
    if (starts_with(line, "browser") || starts_with(line, "track") ||
        line.find_first_of("\t ") != std::string::npos) {
      kind = kBed;
      break;
    }
  }
  if (std::ferror(f)) {
    int e = errno;
    std::fprintf(stderr, "Failed to read header at line %d: %s\n", lineNo, std::strerror(e));
    std::fclose(f);
    return false;
  }
  std::rewind(f);
  kind_ = kind;
  bool ok;
  switch (kind) {
    case kPicard:
      ok = loadPicard(f);
      if (!ok) std::fprintf(stderr, "Failed to load Picard style interval list %s\n", path.c_str());
      break;
    case kBed:
      ok = loadBed(f);
      if (!ok) std::fprintf(stderr, "Failed to load BED file %s\n", path.c_str());
      break;
    default:
      ok = loadStrings(f, names);
      if (!ok) std::fprintf(stderr, "Failed to load intervals from file %s\n", path.c_str());
      break;
  }
  std::fclose(f);
  targetCache_.clear();
  if (!ok) return false;
  total_ = 0;
  for (const auto& v : targets_) total_ += int64_t(v.size());
  return true;
}

bool IntervalList::loadStrings(FILE* f, const ContigMap* names) {
  std::string line;
  int lineNo = 0;
  while (read_line(f, line)) {
    ++lineNo;
    if (starts_with(line, "#")) continue;
    // A line ending in CR, or in blanks, still names its contig whole.
    line = trim(line);
    std::vector<char> buf(line.begin(), line.end());
    buf.push_back('\0');
    Interval iv;
    std::string why;
    if (!parseInterval(iv, buf.data(), names, &why)) {
      print_with_explanation(stderr, qv::format("Failed to parse string %s at line %d\n", line.c_str(), lineNo),
                             why.empty() ? parseFailureReason(line) : why);
      return false;
    }
    // A blank line, or one ending in CR, leaves blanks in the name.
    std::string contig = trim(iv.contig);
    if (contig.empty()) continue;
    addTarget(contig.c_str(), iv.begin, iv.end, std::string(), lineNo);
  }
  if (std::ferror(f)) {
    int e = errno;
    std::fprintf(stderr, "Failed to read file at line %d: %s\n", lineNo + 1, std::strerror(e));
    return false;
  }
  return true;
}

bool IntervalList::loadBed(FILE* f) {
  std::string raw;
  int lineNo = 0;
  bool failed = false;
  while (read_line(f, raw)) {
    ++lineNo;
    if (starts_with(raw, "#") || starts_with(raw, "browser") || starts_with(raw, "track")) continue;
    std::string line = trim(raw);
    std::string shown = raw;
    if (!shown.empty() && shown.back() == '\r') shown.pop_back();
    // Fields at tabs and spaces; a run of spaces is one separator, but two
    // separators in a row end the splitting and the rest is one last field.
    std::vector<std::string> fields;
    size_t pos = 0;
    while (pos < line.size()) {
      size_t sep = line.find_first_of("\t ", pos);
      if (sep == pos) {
        fields.push_back(line.substr(pos));
        break;
      }
      if (sep == std::string::npos) {
        fields.push_back(line.substr(pos));
        break;
      }
      fields.push_back(line.substr(pos, sep - pos));
      pos = sep + 1;
      if (line[sep] == ' ')
        while (pos < line.size() && line[pos] == ' ') ++pos;
    }
    if (fields.empty()) continue;
    if (fields.size() < 3) {
      std::fprintf(stderr, ERRFMT("BED: Invalid line \"%s\" at line %d\n"), shown.c_str(), lineNo);
      failed = true;
      continue;
    }
    uint32_t v[2] = {0, 0};
    bool lineOk = true;
    for (int i = 0; i < 2; ++i) {
      switch (parse_bed_number(fields[1 + i], v[i])) {
        case NumResult::kOk:
          break;
        case NumResult::kInvalid:
          std::fprintf(stderr, ERRFMT("%s: Invalid %s value %s at line %d\n"), "BED", "locus",
                       fields[1 + i].c_str(), lineNo);
          lineOk = false;
          break;
        case NumResult::kRange:
          std::fprintf(stderr, ERRFMT("%s: %s val %s is out of range [%s, %s] at line %d\n"), "BED", "locus",
                       fields[1 + i].c_str(), "0", "UINT_MAX", lineNo);
          lineOk = false;
          break;
      }
    }
    if (lineOk && v[0] >= v[1]) {
      std::fprintf(stderr, ERRFMT("BED: chromStart >= chromEnd for line \"%s\" at line %d\n"),
                   shown.c_str(), lineNo);
      lineOk = false;
    }
    if (!lineOk) failed = true;
    addTarget(fields[0].c_str(), v[0], v[1], fields.size() > 3 ? fields[3] : std::string(), lineNo);
  }
  if (std::ferror(f)) {
    int e = errno;
    std::fprintf(stderr, "Failed to read file at line %d: %s\n", lineNo + 1, std::strerror(e));
    return false;
  }
  return !failed;
}

bool IntervalList::loadPicard(FILE* f) {
  std::string line;
  int lineNo = 0;
  bool headerError = false;
  bool haveBody = false;
  while (read_line(f, line)) {
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (starts_with(line, "#")) continue;
    if (!starts_with(line, "@")) {
      haveBody = true;
      break;
    }
    size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    std::string type = line.substr(1, tab - 1);
    std::map<std::string, std::string> kv;
    size_t pos = tab + 1;
    for (;;) {
      size_t next = line.find('\t', pos);
      std::string field = line.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
      size_t colon = field.find(':');
      if (colon == std::string::npos)
        kv[field] = std::string();
      else
        kv[field.substr(0, colon)] = field.substr(colon + 1);
      if (next == std::string::npos) break;
      pos = next + 1;
    }
    if (type != "SQ") continue;
    auto sn = kv.find("SN");
    if (sn == kv.end()) {
      std::fprintf(stderr, "Missing SN in @SQ line at line %d\n", lineNo);
      headerError = true;
      continue;
    }
    auto ins = contigIndex_.try_emplace(sn->second, int32_t(contigIndex_.size()));
    if (!ins.second) {
      std::fprintf(stderr, "Duplicated SN in @SQ line at line %d\n", lineNo);
      headerError = true;
      continue;
    }
    auto ln = kv.find("LN");
    if (ln == kv.end()) {
      std::fprintf(stderr, "Missing LN in @SQ line at line %d\n", lineNo);
      headerError = true;
      continue;
    }
    headerContigs_.push_back(
        Contig{ins.first->first.c_str(), 0, uint32_t(std::strtoul(ln->second.c_str(), nullptr, 10))});
  }
  if (std::ferror(f)) {
    int e = errno;
    std::fprintf(stderr, "Failed to read header at line %d: %s\n", lineNo + 1, std::strerror(e));
    return false;
  }
  if (headerError) return false;
  targets_.resize(headerContigs_.size());

  while (haveBody) {
    if (!starts_with(line, "#")) {
      std::string body = trim(line);
      std::vector<std::string> fields;
      size_t pos = 0;
      for (;;) {
        size_t next = body.find('\t', pos);
        fields.push_back(body.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
        if (next == std::string::npos) break;
        pos = next + 1;
      }
      if (fields.size() != 5) {
        std::fprintf(stderr, "5 tab separated columns expected, got %d at line %d\n",
                     int(fields.size()), lineNo);
        return false;
      }
      auto ci = contigIndex_.find(fields[0]);
      if (ci == contigIndex_.end() || size_t(ci->second) >= headerContigs_.size()) {
        std::fprintf(stderr, "Cannot find contig %s at line %d\n", fields[0].c_str(), lineNo);
        return false;
      }
      // 1-based inclusive bounds; a start of 0 or a non-number would wrap
      // around, so such lines are refused.
      uint32_t start, end;
      const char* p = fields[1].c_str();
      if (!scan_u32(p, start) || *p || start == 0) {
        std::fprintf(stderr, "Invalid start %s at line %d\n", fields[1].c_str(), lineNo);
        return false;
      }
      p = fields[2].c_str();
      if (!scan_u32(p, end) || *p) {
        std::fprintf(stderr, "Invalid end %s at line %d\n", fields[2].c_str(), lineNo);
        return false;
      }
      uint8_t strand;
      if (fields[3] == "-") {
        strand = 1;
      } else if (fields[3] == "+") {
        strand = 0;
      } else {
        std::fprintf(stderr, "Invalid strand flag %s at line %d\n", fields[3].c_str(), lineNo);
        return false;
      }
      const Contig& hc = headerContigs_[size_t(ci->second)];
      if (end > hc.length) std::fprintf(stderr, "Warning: target out of bound at line %d\n", lineNo);
      TargetInterval t;
      t.contig = hc.name;
      t.begin = start - 1;
      t.end = end;
      t.strand = strand;
      t.name = fields[4];
      t.line = lineNo;
      targets_[size_t(ci->second)].push_back(std::move(t));
    }
    if (!read_line(f, line)) break;
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.pop_back();
  }
  if (std::ferror(f)) {
    int e = errno;
    std::fprintf(stderr, "Failed to read file at line %d: %s\n", lineNo + 1, std::strerror(e));
    return false;
  }
  return true;
}

void IntervalList::pad(int32_t n) {
  if (n == 0) return;
  for (auto& v : targets_) {
    for (TargetInterval& t : v) {
      if (t.begin >= t.end) continue;
      if (n > 0) {
        uint32_t u = uint32_t(n);
        t.begin = t.begin < u ? 0 : t.begin - u;
        t.end = t.end > kMax - u ? kMax : t.end + u;
      } else {
        uint32_t u = uint32_t(-int64_t(n));
        t.begin = t.begin > kMax - u ? kMax : t.begin + u;
        t.end = t.end < u ? 0 : t.end - u;
      }
    }
  }
  targetCache_.clear();
}

void IntervalList::merge() {
  for (auto& v : targets_) {
    std::stable_sort(v.begin(), v.end(), [](const TargetInterval& a, const TargetInterval& b) {
      return a.begin != b.begin ? a.begin < b.begin : a.end < b.end;
    });
    // Sized once: a target list may hold hundreds of thousands of lines.
    std::vector<TargetInterval> out;
    out.reserve(v.size());
    for (TargetInterval& t : v) {
      if (t.begin >= t.end) continue;
      if (!out.empty() && t.begin <= out.back().end) {
        TargetInterval& k = out.back();
        k.end = std::max(k.end, t.end);
        if (t.name.empty()) continue;
        if (k.name.empty())
          k.name = t.name;
        else
          k.name += "|" + t.name;
      } else {
        out.push_back(std::move(t));
      }
    }
    v.swap(out);
  }
  targetCache_.clear();
}

void IntervalList::sortTargets() {
  // Ties on (begin, end) go by name, so that the halves splitOverlaps gives
  // two targets with the same coordinates do not follow the file's order.
  for (auto& v : targets_)
    std::stable_sort(v.begin(), v.end(), [](const TargetInterval& a, const TargetInterval& b) {
      if (a.begin != b.begin) return a.begin < b.begin;
      if (a.end != b.end) return a.end < b.end;
      return a.name < b.name;
    });
  targetCache_.clear();
}

std::vector<IntervalList::LeftOut> IntervalList::splitOverlaps() {
  std::vector<LeftOut> out;
  for (auto& v : targets_) {
    std::vector<std::pair<uint32_t, uint32_t>> was;
    was.reserve(v.size());
    for (const TargetInterval& t : v) was.emplace_back(t.begin, t.end);
    for (size_t i = 1; i < v.size(); ++i) {
      TargetInterval& a = v[i - 1];
      TargetInterval& b = v[i];
      if (a.end > b.begin) {
        uint32_t m = uint32_t((uint64_t(a.end) + b.begin + 1) / 2);
        a.end = m;
        b.begin = m;
      }
    }
    auto asWas = [&](size_t i) {
      TargetInterval t = v[i];
      t.begin = was[i].first;
      t.end = was[i].second;
      return t;
    };
    for (size_t i = 0; i < v.size(); ++i) {
      if (v[i].begin < v[i].end || was[i].first >= was[i].second) continue;
      // On a sorted list a target the split empties lies inside one that
      // keeps a part: the nearest before it, else one after it with the
      // same begin.
      auto covers = [&](size_t j) {
        return v[j].begin < v[j].end && was[j].first <= was[i].first && was[j].second >= was[i].second;
      };
      size_t c = i;
      for (size_t j = i; c == i && j-- > 0;)
        if (covers(j)) c = j;
      for (size_t j = i + 1; c == i && j < v.size() && was[j].first <= was[i].first; ++j)
        if (covers(j)) c = j;
      // An unsorted list: the neighbour whose cut emptied it.
      if (c == i) c = i > 0 ? i - 1 : i + 1;
      out.push_back({asWas(i), asWas(c)});
    }
  }
  targetCache_.clear();
  return out;
}

bool IntervalList::checkContigs(const std::vector<Contig>& contigs, bool fromInputs) const {
  if (headerContigs_.empty()) {
    if (fromInputs || contigIndex_.empty()) return true;
    bool ok = true;
    for (const auto& kv : contigIndex_) {
      if (kv.first == "NO_COOR") continue;
      bool found = false;
      for (const Contig& c : contigs)
        if (kv.first == c.name) {
          found = true;
          break;
        }
      if (found) continue;
      ok = false;
      if (!path_.empty()) {
        std::fprintf(stderr, ERRFMT("Interval: Contig %s from file %s is not present in reference\n"),
                     kv.first.c_str(), path_.c_str());
        const std::vector<TargetInterval>& v = targets_[size_t(kv.second)];
        if (!v.empty() && v.front().line > 0)
          std::fprintf(stderr,
                       "%s line %d: contig %s is not in the reference; remove its lines or use the reference the "
                       "file was made for\n",
                       path_.c_str(), v.front().line, kv.first.c_str());
      } else
        std::fprintf(stderr, ERRFMT("Interval: Contig %s is not present in reference\n"),
                     kv.first.c_str());
    }
    return ok;
  }
  if (!fromInputs) {
    if (headerContigs_.size() != contigs.size()) {
      std::fprintf(stderr,
                   "interval list header and ref contigs have different number of contigs, %ld vs %ld\n",
                   long(headerContigs_.size()), long(contigs.size()));
      return false;
    }
    for (size_t i = 0; i < contigs.size(); ++i) {
      const Contig& h = headerContigs_[i];
      if (std::strcmp(h.name, contigs[i].name) != 0) {
        std::fprintf(stderr,
                     "interval list header and ref contigs have different contig name for contig %d, %s vs %s\n",
                     int(i), h.name, contigs[i].name);
        return false;
      }
      if (h.length != contigs[i].length) {
        std::fprintf(stderr,
                     "interval list header and ref contigs have different length for contig %s, %d vs %d\n",
                     h.name, int(h.length), int(contigs[i].length));
        return false;
      }
    }
    return true;
  }
  int last = -1;
  for (const Contig& c : contigs) {
    int pos = -1;
    for (size_t i = 0; i < headerContigs_.size(); ++i)
      if (std::strcmp(headerContigs_[i].name, c.name) == 0) {
        pos = int(i);
        break;
      }
    if (pos < 0) {
      std::fprintf(stderr, "Contig %s in bam files is not in interval list file header\n", c.name);
      return false;
    }
    if (pos < last) {
      std::fprintf(stderr, "Contig %s in bam files is out of order compared to interval list file header\n",
                   c.name);
      return false;
    }
    last = pos;
    const Contig& h = headerContigs_[size_t(pos)];
    if (h.begin != c.begin || h.length != c.length) {
      std::fprintf(stderr, "Contig %s in bam file has different size then in the interval list file header\n",
                   c.name);
      return false;
    }
  }
  return true;
}

bool IntervalList::checkEnds(const std::vector<Contig>& contigs) const {
  bool ok = true;
  for (const auto& [contig, index] : contigIndex_) {
    if (size_t(index) >= targets_.size()) continue;
    const Contig* c = nullptr;
    for (const Contig& k : contigs)
      if (contig == k.name) c = &k;
    if (!c) continue;  // checkContigs names it
    for (const TargetInterval& t : targets_[size_t(index)]) {
      if (t.end <= c->length) continue;
      ok = false;
      std::fprintf(stderr,
                   "%s line %d: interval %s:%u-%u ends past the end of contig %s (length %u); correct or remove the "
                   "line\n",
                   path_.c_str(), t.line, contig.c_str(), t.begin + 1, t.end, contig.c_str(), c->length);
    }
  }
  return ok;
}

size_t IntervalList::dropPastStarts(const std::vector<Contig>& contigs, int32_t padding) {
  size_t count = 0;
  std::string first;
  for (const Contig& c : contigs) {
    auto it = contigIndex_.find(c.name);
    if (it == contigIndex_.end() || size_t(it->second) >= targets_.size()) continue;
    std::vector<TargetInterval>& v = targets_[size_t(it->second)];
    auto past = [&](const TargetInterval& t) { return t.begin >= c.length; };
    for (const TargetInterval& t : v) {
      if (!past(t) || count++ > 0) continue;
      // As the user wrote it, before the padding.
      const int64_t begin = int64_t(t.begin) + padding + 1;
      const std::string end = t.end == kMax ? std::string() : std::to_string(int64_t(t.end) - padding);
      first = qv::format("%s:%lld-%s starts past the end of %s (length %u)", c.name, static_cast<long long>(begin),
                         end.c_str(), c.name, c.length);
    }
    v.erase(std::remove_if(v.begin(), v.end(), past), v.end());
  }
  if (count == 0) return 0;
  const std::string more =
      count == 1 ? std::string()
                 : qv::format(", with %zu more interval%s past the end of %s contig", count - 1,
                              count == 2 ? " that starts" : "s that start", count == 2 ? "its" : "their");
  std::fprintf(stderr, "Warning: --interval %s: %s: left out%s\n", source().c_str(), first.c_str(), more.c_str());
  targetCache_.clear();
  return count;
}

size_t IntervalList::warnPastEnds(const std::vector<Contig>& contigs, int32_t padding) const {
  const uint64_t pad = padding > 0 ? uint64_t(padding) : 0;
  size_t count = 0;
  const TargetInterval* first = nullptr;
  const Contig* firstContig = nullptr;
  for (const Contig& c : contigs) {
    auto it = contigIndex_.find(c.name);
    if (it == contigIndex_.end() || size_t(it->second) >= targets_.size()) continue;
    for (const TargetInterval& t : targets_[size_t(it->second)]) {
      // An open end ("chr1:100-", a whole contig) asks for the rest of it.
      if (t.end == kMax || uint64_t(t.end) <= uint64_t(c.length) + pad) continue;
      if (count++ == 0) {
        first = &t;
        firstContig = &c;
      }
    }
  }
  if (count == 0) return 0;
  const uint32_t shownEnd = uint32_t(uint64_t(first->end) - std::min<uint64_t>(pad, first->end));
  std::fprintf(stderr,
               "Warning: --interval %s: %zu interval%s past the end of %s contig, clipped there; the first is "
               "%s:%u-%u and %s has length %u\n",
               source().c_str(), count, count == 1 ? " ends" : "s end", count == 1 ? "its" : "their",
               firstContig->name, uint32_t(std::min<uint64_t>(uint64_t(first->begin) + pad, shownEnd)) + 1, shownEnd,
               firstContig->name, firstContig->length);
  return count;
}

void IntervalList::getIntervals(IntervalMap& out) const {
  for (const auto& v : targets_) {
    for (const TargetInterval& t : v) {
      auto it = out.try_emplace(t.contig).first;
      if (it->second.empty()) it->second.reserve(v.size());
      it->second.push_back(Interval{it->first.c_str(), t.begin, t.end});
    }
  }
}

const std::map<std::string, std::vector<TargetInterval>>& IntervalList::getTargets() {
  if (kind_ == kStrings) throw std::runtime_error(ERRFMT("Interval list has no target information"));
  if (targetCache_.empty()) {
    std::vector<const char*> names(targets_.size(), nullptr);
    for (const auto& kv : contigIndex_)
      if (size_t(kv.second) < names.size()) names[size_t(kv.second)] = kv.first.c_str();
    for (size_t i = 0; i < targets_.size(); ++i) {
      if (!names[i]) continue;
      std::vector<TargetInterval> v = targets_[i];
      std::stable_sort(v.begin(), v.end(), [](const TargetInterval& a, const TargetInterval& b) {
        return a.begin != b.begin ? a.begin < b.begin : a.end < b.end;
      });
      targetCache_[names[i]] = std::move(v);
    }
  }
  return targetCache_;
}
