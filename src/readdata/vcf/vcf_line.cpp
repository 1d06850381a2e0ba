#include "readdata/vcf/vcf_line.h"

#include <cstring>

namespace {

// Reads a decimal number that must fill [s, e); false on anything else or a
// value beyond 32 bits.
bool parseUInt32(const char* s, const char* e, uint64_t& value) {
  if (s == e) return false;
  uint64_t v = 0;
  for (; s < e; ++s) {
    if (*s < '0' || *s > '9') return false;
    v = v * 10 + static_cast<uint64_t>(*s - '0');
    if (v > 0xffffffffull) return false;
  }
  value = v;
  return true;
}

}  // namespace

int VCFLine::parse(char* line) {
  text = line;
  char* lineEnd = line + strlen(line);
  char* tab = strchr(line, '\t');
  if (!tab) return -1;
  *tab = '\0';
  char* posText = tab + 1;
  tab = strchr(posText, '\t');
  if (!tab) return -1;
  *tab = '\0';
  uint64_t value;
  if (!parseUInt32(posText, tab, value)) return -1;
  // POS 0 (a telomeric record) sits before the first base; it is kept at 0
  // rather than wrapping to the largest position.
  pos = value ? static_cast<uint32_t>(value - 1) : 0;

  char* p = tab + 1;
  const uint32_t endOffset = static_cast<uint32_t>(lineEnd - line);
  for (int c = kID; c <= kSamples; ++c) {
    if (p > lineEnd) {
      offsets[c] = endOffset;
      continue;
    }
    offsets[c] = static_cast<uint32_t>(p - line);
    if (c == kSamples) break;
    tab = strchr(p, '\t');
    if (tab) {
      *tab = '\0';
      p = tab + 1;
    } else {
      p = lineEnd + 1;
    }
  }

  const char* info = line + offsets[kInfo];
  const char* found = nullptr;
  for (const char* s = info; (s = strstr(s, "END=")) != nullptr; s += 4) {
    if (s == info || s[-1] == ';') {
      found = s + 4;
      break;
    }
  }
  if (found) {
    const char* e = strchr(found, ';');
    if (!e) e = found + strlen(found);
    if (e - found == 1 && *found == '.') {
      found = nullptr;  // END=. is a missing value
    } else {
      if (!parseUInt32(found, e, value)) return -1;
      end = static_cast<uint32_t>(value);
    }
  }
  if (!found) end = pos + static_cast<uint32_t>(strlen(line + offsets[kRef]));
  return 0;
}

VCFFieldIterator::VCFFieldIterator(const VCFLine& l, int32_t s)
    : line(&l), sample(s), index(-1), columnEnd(nullptr), key(nullptr), value(nullptr),
      keyLength(0), valueLength(0) {
  if (sample < 0) {
    const char* info = l.text + l.offsets[VCFLine::kInfo];
    if (*info == '\0') return;
    index = 0;
    load(info);
    return;
  }
  const char* col = l.text + l.offsets[VCFLine::kSamples];
  if (*col == '\0') return;
  for (int32_t k = 0; k < sample; ++k) {
    col = strchr(col, '\t');
    if (!col) return;
    ++col;
  }
  const char* tab = strchr(col, '\t');
  columnEnd = tab ? tab : col + strlen(col);
  // The first value is loaded by load() from here: a value pointer with
  // length -1 marks "before the first value".
  value = col;
  valueLength = -1;
  index = 0;
  load(l.text + l.offsets[VCFLine::kFormat]);
}

void VCFFieldIterator::load(const char* keyStart) {
  key = keyStart;
  if (sample < 0) {
    const char* e = keyStart;
    while (*e && *e != ';' && *e != '\t') ++e;
    const char* eq = static_cast<const char*>(memchr(keyStart, '=', static_cast<size_t>(e - keyStart)));
    if (eq) {
      keyLength = static_cast<int32_t>(eq - keyStart);
      value = eq + 1;
      valueLength = static_cast<int32_t>(e - value);
    } else {
      keyLength = static_cast<int32_t>(e - keyStart);
      value = e;
      valueLength = 0;
    }
    return;
  }
  const char* e = keyStart;
  while (*e && *e != ':') ++e;
  keyLength = static_cast<int32_t>(e - keyStart);
  // The next value starts after the previous one's ':'; once the column is
  // used up every further key gets an empty value.
  const char* v;
  if (valueLength < 0)
    v = value;
  else if (value + valueLength < columnEnd)
    v = value + valueLength + 1;
  else
    v = columnEnd;
  const char* ve = v;
  while (ve < columnEnd && *ve != ':') ++ve;
  value = v;
  valueLength = static_cast<int32_t>(ve - v);
}

void VCFFieldIterator::next() {
  if (index < 0) return;
  const char* e = key + keyLength;
  if (sample < 0) {
    // Skip over the value to the entry's end.
    e = value + valueLength;
    if (*e != ';') {
      index = -1;
      return;
    }
  } else if (*e != ':') {
    index = -1;
    return;
  }
  ++index;
  load(e + 1);
}
