/*
 * Turns SAM text into binary BamRecords. Lines enter through nextLine into one reused buffer;
 * loadHeader gathers the '@' lines and parseHeader makes from them a BamHeader and a name-to-index
 * map, which parseRecord uses to resolve reference names. The end of a header shows only once the
 * line after it has been read, so that line's length is parked in `pending` and the next nextLine
 * call hands it out again. Loaded headers sit in headerCache with a use count until they are
 * released. Callers open the handle, read the header, then read records.
 */
#include "readdata/bam/sam_handle.h"

#include <cassert>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "base/error_format.h"
#include "base/strfmt.h"

namespace {

// Maps a base letter to its 4-bit code, which is its position in the string: A=1, C=2, G=4, T=8,
// and an ambiguity letter is the sum of its bases (M, A or C, is 3). A character outside the table
// gets 15, the code of N.
struct SamBaseTable {
  uint8_t code[256];
  constexpr SamBaseTable() : code() {
    for (int i = 0; i < 256; i++) code[i] = 15;
    const char* up = "=ACMGRSVTWYHKDB";
    const char* lo = "=acmgrsvtwyhkdb";
    for (int i = 0; i < 15; i++) {
      code[uint8_t(up[i])] = uint8_t(i);
      code[uint8_t(lo[i])] = uint8_t(i);
    }
    // Digits 0 to 3 count as A, C, G and T, so they get the same one-bit codes.
    code[uint8_t('0')] = 1;
    code[uint8_t('1')] = 2;
    code[uint8_t('2')] = 4;
    code[uint8_t('3')] = 8;
  }
};
constexpr SamBaseTable kSamBases;

// A parse failure: its text (null for the plain "SAM parsing error").
struct ParseError {
  const char* what;
};

// Leaves parseRecord from any depth; the catch at its end turns this into return value -2. Only
// the pointer is kept, so pass a string literal or other text that outlives the unwinding.
[[noreturn]] void parseError(const char* what = nullptr) { throw ParseError{what}; }

void warn(const char* text) { fputs(text, stderr); }

// Whole-field integer parsing; false when the field is not a number or is
// out of [lo, hi].
bool parseInt(const char* s, size_t n, int base, long long lo, long long hi, long long* out) {
  // With base 0 the zeros are not stripped, because a leading "0" or "0x" selects octal or
  // hexadecimal. In base 10 "-007" puts the sign in tmp[0] and reduces the digits to "7", so
  // strtoll sees "-7". A lone sign leaves n at 0 and is refused below.
  if (n == 0) return false;
  char tmp[72];
  size_t k = 0;
  if (base == 10) {
    // Leading zeros are allowed in any number ("i:000...01"); only the
    // significant digits count against the length limit.
    if (s[0] == '-' || s[0] == '+') tmp[k++] = *s++, --n;
    while (n > 1 && s[0] == '0') ++s, --n;
  }
  // 64 digits plus a sign and the NUL fit the 72 bytes of tmp.
  if (n == 0 || n > 64) return false;
  memcpy(tmp + k, s, n);
  n += k;
  tmp[n] = 0;
  char* end;
  errno = 0;
  long long v = strtoll(tmp, &end, base);
  // errno catches overflow of long long, the end pointer catches characters left after the number,
  // and the range check does the rest.
  if (errno || end != tmp + n || v < lo || v > hi) return false;
  *out = v;
  return true;
}

bool parseUnsigned(const char* s, size_t n, unsigned long long hi, unsigned long long* out) {
  // strtoull accepts a minus sign and wraps the result, so a large negative number could come out
  // as a small positive one; a leading minus is therefore refused first.
  if (n == 0 || n > 64 || s[0] == '-') return false;
  char tmp[72];
  memcpy(tmp, s, n);
  tmp[n] = 0;
  char* end;
  errno = 0;
  unsigned long long v = strtoull(tmp, &end, 0);
  if (errno || end != tmp + n || v > hi) return false;
  *out = v;
  return true;
}

// Unlike the integer parsers this ignores errno: a number too large for a double is accepted as
// the infinity strtod returns. Only leftover characters or a bad length make it fail.
bool parseDouble(const char* s, size_t n, double* out) {
  if (n == 0 || n > 400) return false;
  char tmp[408];
  memcpy(tmp, s, n);
  tmp[n] = 0;
  char* end;
  *out = strtod(tmp, &end);
  return end == tmp + n;
}

template <class T>
void put(std::vector<uint8_t>& b, T v) {
  // Appends the bytes of v in host order. Copying through raw means the position in b needs no
  // alignment.
  uint8_t raw[sizeof(T)];
  memcpy(raw, &v, sizeof(T));
  b.insert(b.end(), raw, raw + sizeof(T));
}

}  // namespace

SAMHandle::SAMHandle(const std::string& p) : path(p) {}

SAMHandle::~SAMHandle() {
  // close takes the same non-recursive mutex through releaseHeader, so it has to finish before the
  // lock below is taken.
  close();
  std::lock_guard<std::mutex> lock(mutex);
  // Entries still cached go whatever their count. The BamHeader struct came from calloc and is
  // returned with free after destroy; the HeaderRecord came from new.
  for (auto& [bam, entry] : headerCache) {
    BamHeader::destroy(bam);
    free(bam);
    delete entry.first;
  }
  headerCache.clear();
}

void SAMHandle::open(const char* mode) {
  assert(mode && strcmp(mode, "r") == 0);
  if (path == "-") {
    file = stdin;
  } else {
    file = fopen(path.c_str(), "r");
    if (!file) {
      // errno is saved first because the calls that build the message may change it.
      int e = errno;
      throw std::invalid_argument(qv::format(ERRFMT("Failed to open file %s, %s"), path.c_str(), strerror(e)));
    }
  }
  // Clears the end-of-input mark a previous read may have left, which would otherwise make
  // nextLine return -1 at once.
  pending = 0;
}

void SAMHandle::close() {
  if (header) {
    releaseHeader(header);
    header = nullptr;
  }
  // Standard input belongs to the process, not to this handle, so it stays open.
  if (file && file != stdin) fclose(file);
  file = nullptr;
  // getline allocated this buffer, hence free. The pointer and capacity are reset together so that
  // a later getline allocates afresh.
  free(line);
  line = nullptr;
  lineCap = 0;
}

// `pending` has three states: above 0, a line already in the buffer is handed out once more; 0, a
// new one is read; below 0, the end was reached and stays reached until open.
int64_t SAMHandle::nextLine() {
  if (pending > 0) {
    int64_t n = pending;
    pending = 0;
    return n;
  }
  if (pending < 0 || !file) return -1;
  // getline may move the buffer, so a pointer into an earlier line is not valid after this. A read
  // error is treated like the end of input.
  ssize_t n = getline(&line, &lineCap, file);
  if (n <= 0) {
    pending = -1;
    return -1;
  }
  return n;
}

SAMHandle::HeaderRecord* SAMHandle::loadHeader() {
  std::string text;
  // True when readLine met an '@' line and parked it. That line opens a new header even if it is
  // no @HD, so it counts as an opening: "@SQ" parked and "@HD" later makes two, and the second
  // starts another header.
  bool firstPending = pending > 0;
  int hdLines = 0;
  for (bool first = true;; first = false) {
    int64_t n = nextLine();
    if (n < 0) break;
    if (line[0] != '@') {
      pending = n;
      break;
    }
    // @HD opens a header: a second one starts the next concatenated file.
    if ((first && firstPending) || strncmp(line, "@HD", 3) == 0) {
      if (++hdLines == 2) {
        pending = n;
        break;
      }
    }
    text.append(line, size_t(n));
  }
  // Parsing happens before the lock, which covers only the insertion. The count of 1 is the
  // caller's reference, to be given back through releaseHeader.
  HeaderRecord* h = parseHeader(text);
  std::lock_guard<std::mutex> lock(mutex);
  headerCache[h->bam] = {h, 1};
  return h;
}

// Interprets only the @SQ lines but keeps the whole text. `order` remembers the sequence of the
// file, which the unordered map would lose; a name's place in it becomes the tid of records.
SAMHandle::HeaderRecord* SAMHandle::parseHeader(const std::string& text) {
  auto* rec = new HeaderRecord();
  std::vector<std::string> order;
  try {
    size_t at = 0;
    while (at < text.size()) {
      size_t nl = text.find('\n', at);
      size_t end = nl == std::string::npos ? text.size() : nl;
      std::string ln = text.substr(at, end - at);
      // On a last line without newline this steps past the end of the text and ends the loop.
      at = end + 1;
      if (ln.compare(0, 3, "@SQ") != 0) continue;
      if (ln.size() < 4 || ln[3] != '\t')
        throw std::runtime_error(
            qv::format(ERRFMT("SAM header incorrect @SQ line: \"%s\"\n"), ln.substr(0, 4).c_str()));
      std::string name;
      long long length = -1;
      bool haveName = false;
      size_t f = 4;
      while (f <= ln.size()) {
        size_t tab = ln.find('\t', f);
        size_t fe = tab == std::string::npos ? ln.size() : tab;
        std::string field = ln.substr(f, fe - f);
        if (field.compare(0, 3, "SN:") == 0) {
          name = field.substr(3);
          haveName = true;
        } else if (field.compare(0, 3, "LN:") == 0) {
          long long v;
          // An unreadable length becomes -1, so it is reported below as an incomplete line, just
          // like a missing one. If a tag is repeated, the last one counts.
          length = parseInt(field.data() + 3, field.size() - 3, 10, LLONG_MIN, LLONG_MAX, &v) ? v : -1;
        }
        if (tab == std::string::npos) break;
        f = tab + 1;
      }
      // BAM keeps lengths as 32-bit signed values.
      if (!haveName || length < 0 || length > INT32_MAX)
        throw std::runtime_error(qv::format(ERRFMT("SAM header incomplete @SQ line: \"%s\"\n"), ln.c_str()));
      // The first entry wins and the later one takes no index: names A, B, A, C give C index 2.
      // The header text still holds both lines.
      if (rec->names.count(name)) {
        fprintf(stderr, ERRFMT("SAM header: duplicated sequence '%s'\n"), name.c_str());
        continue;
      }
      rec->names[name] = {uint32_t(length), int(order.size())};
      order.push_back(name);
    }
  } catch (...) {
    // rec is a raw pointer, so it is deleted here before the error goes on to the caller.
    delete rec;
    throw;
  }
  // The C allocators match the release by BamHeader::destroy and free.
  BamHeader* h = static_cast<BamHeader*>(calloc(1, sizeof(BamHeader)));
  h->text = static_cast<char*>(malloc(text.size() + 1));
  memcpy(h->text, text.data(), text.size());
  h->text[text.size()] = 0;
  h->textLen = uint32_t(text.size());
  h->targetCount = int32_t(order.size());
  // The extra element keeps the request above zero bytes when there are no @SQ lines.
  h->targetNames = static_cast<char**>(calloc(order.size() + 1, sizeof(char*)));
  h->targetLengths = static_cast<uint32_t*>(calloc(order.size() + 1, sizeof(uint32_t)));
  for (size_t i = 0; i < order.size(); i++) {
    h->targetNames[i] = strdup(order[i].c_str());
    h->targetLengths[i] = rec->names[order[i]].first;
  }
  rec->bam = h;
  return rec;
}

// Takes the mutex itself, so call it without holding it. The last reference frees everything,
// including h; a header not in the cache is ignored.
void SAMHandle::releaseHeader(HeaderRecord* h) {
  std::lock_guard<std::mutex> lock(mutex);
  auto it = headerCache.find(h->bam);
  if (it == headerCache.end()) return;
  if (--it->second.second > 0) return;
  BamHeader::destroy(h->bam);
  free(h->bam);
  delete h;
  headerCache.erase(it);
}

int SAMHandle::readHeader() {
  // A header already loaded is kept: loading again here would find a record line first and yield a
  // header without sequences.
  if (!header) header = loadHeader();
  return 0;
}

// An '@' line between records starts another header, with three outcomes. Different references
// throw and leave the current header in place; identical text is dropped and reading goes on; the
// same references with other text replace the header and return null. After null, a caller can
// tell the last case from the end of input by looking at getHeader.
char* SAMHandle::readLine(int* len) {
  for (;;) {
    int64_t n = nextLine();
    if (n < 0) return nullptr;
    if (line[0] == '@') {
      // Parked so that loadHeader receives this line as the first of the new header.
      pending = n;
      HeaderRecord* nh = loadHeader();
      if (header && BamHeader::compare(header->bam, nh->bam) != 0) {
        releaseHeader(nh);
        throw std::runtime_error(ERRFMT("References used to generate SAM should be the same"));
      }
      if (header && header->bam->textLen == nh->bam->textLen &&
          memcmp(header->bam->text, nh->bam->text, nh->bam->textLen) == 0) {
        releaseHeader(nh);
        continue;
      }
      // From here on a pointer obtained earlier from getHeader is no longer valid.
      if (header) releaseHeader(header);
      header = nh;
      return nullptr;
    }
    if (n > INT_MAX) continue;
    *len = int(n);
    return line;
  }
}

int SAMHandle::readRecord(BamRecord** recp) {
  // Zeroed memory matters because parseRecord frees the record's data pointer. A record passed in
  // must likewise be zeroed or come from an earlier call.
  if (!*recp) *recp = static_cast<BamRecord*>(calloc(1, sizeof(BamRecord)));
  int len;
  char* l = readLine(&len);
  if (!l) return -1;
  return parseRecord(l, len, *recp);
}

// Fixed fields go straight into r, while the variable part is assembled in buf in the order the
// record stores it: name, CIGAR, packed bases, qualities, aux fields. The order of the appends is
// therefore the layout. A bad field throws ParseError, after which the part read so far still
// becomes a consistent record.
int SAMHandle::parseRecord(char* ln, int64_t len, BamRecord* r) {
  // Kept between calls to reuse its memory, one per thread.
  static thread_local std::vector<uint8_t> buf;
  buf.clear();
  memset(r, 0, 32);
  r->dataLen = 0;
  r->auxLen = 0;
  const char* err = nullptr;
  bool failed = false;
  const char* p = ln;
  const char* end = ln + len;
  // The next field: up to a tab (required unless last) or the end.
  auto field = [&](bool needTab, size_t* n) -> const char* {
    const char* tab = static_cast<const char*>(memchr(p, '\t', size_t(end - p)));
    if (!tab) {
      if (needTab) parseError();
      tab = end;
    }
    const char* s = p;
    *n = size_t(tab - p);
    // After the last field p rests on end, which is what stops the aux loop.
    p = tab < end ? tab + 1 : end;
    return s;
  };
  auto lookup = [&](const char* s, size_t n) -> int {
    auto it = header->names.find(std::string(s, n));
    return it == header->names.end() ? -1 : it->second.second;
  };
  try {
    // A missing newline is taken as a sign that the input was cut off, so such a line is refused
    // even if its fields look whole.
    if (len == 0 || ln[len - 1] != '\n') parseError("SAM parsing error: Incomplete line (without EOL)");
    // A NUL byte would end the read name or a text value early and leave a
    // record that contradicts its own lengths.
    if (memchr(ln, 0, size_t(len))) parseError();
    while (end > ln && end[-1] == '\n') --end;
    size_t n;
    long long v;
    // 1. QNAME and FLAG
    const char* s = field(true, &n);
    // 254 characters plus the NUL make 255, the most the 8-bit qnameLen holds.
    if (n > 254) parseError("SAM parsing error: Query name too long");
    buf.insert(buf.end(), s, s + n);
    buf.push_back(0);
    r->qnameLen = uint8_t(n + 1);
    s = field(true, &n);
    // Base 0 lets the flag be written in decimal, hexadecimal or octal: "16", "0x10" and "020" all
    // give 16.
    if (!parseInt(s, n, 0, 0, 0xffff, &v)) parseError();
    r->flag = uint16_t(v);
    // 2. RNAME
    s = field(true, &n);
    if (n == 1 && s[0] == '*') {
      r->tid = -1;
    } else {
      // A header is demanded only when a reference is named, so unmapped records can be read
      // without one.
      if (!header) parseError("SAM parsing error: Missing SAM header");
      r->tid = lookup(s, n);
      if (r->tid < 0) warn("SAM parsing warning: Unrecognized reference name; treated as unmapped\n");
    }
    // 3. POS
    s = field(true, &n);
    if (!parseInt(s, n, 10, 0, INT32_MAX, &v)) parseError();
    // SAM positions start at 1 and the record's at 0; the SAM value 0, meaning none, becomes -1.
    r->pos = int32_t(v - 1);
    if (r->pos < 0 && r->tid >= 0) {
      warn("SAM parsing warning: Mapped query cannot have zero coordinate; treated as unmapped\n");
      r->tid = -1;
    }
    // Has to follow both checks above, since either of them may have set tid to -1.
    if (r->pos < 0 || r->tid < 0) r->flag |= BAM_FUNMAP;
    // 4. MAPQ
    s = field(true, &n);
    if (!parseInt(s, n, 10, 0, 255, &v)) parseError();
    r->mapq = uint8_t(v);
    // 5. CIGAR
    s = field(true, &n);
    int64_t refLen = 0, queryLen = 0;
    if (n == 1 && s[0] == '*') {
      if (!(r->flag & BAM_FUNMAP))
        warn("SAM parsing warning: Mapped query must have a CIGAR; treated as unmapped\n");
      r->flag |= BAM_FUNMAP;
    } else {
      size_t ops = 0;
      // Each operation ends in one non-digit, so counting those gives the number of operations:
      // "10M2I" has 2.
      for (size_t i = 0; i < n; i++) ops += !(s[i] >= '0' && s[i] <= '9');
      if (ops > 65535) parseError("SAM parsing error: Too many CIGAR operations");
      r->cigarCount = uint16_t(ops);
      size_t i = 0;
      for (size_t k = 0; k < ops; k++) {
        uint64_t l = 0;
        size_t digits = 0;
        for (; i < n && s[i] >= '0' && s[i] <= '9'; i++, digits++) {
          l = l * 10 + uint64_t(s[i] - '0');
          // The length shares 32 bits with a 4-bit operator, leaving 28. Testing at each digit
          // also keeps l from overflowing.
          if (l >= (1u << 28)) parseError("SAM parsing error: CIGAR operation too long");
        }
        if (!digits) parseError();
        unsigned char c = uint8_t(s[i++]);
        int op = c < 128 ? bamCigarCode[c] : -1;
        if (op < 0) parseError("SAM parsing error: Unrecognized CIGAR operator");
        // Length 10 with operator code 0 is stored as 160. For "10M2I5M" the sums end at refLen 15
        // and queryLen 17.
        put<uint32_t>(buf, uint32_t(l) << 4 | uint32_t(op));
        if (cigarConsumesRef(uint32_t(op))) refLen += int64_t(l);
        if (cigarConsumesQuery(uint32_t(op))) queryLen += int64_t(l);
      }
      // Digits after the last operator, as in "10M5", are left over here.
      if (i != n) parseError("SAM parsing error: Unrecognized CIGAR operator");
    }
    // 6. bin
    r->bin = uint16_t(bamRegionToBin(r->pos, r->pos + (refLen > 0 ? refLen : 1)));
    // 7. RNEXT, PNEXT, TLEN
    s = field(true, &n);
    // '=' copies tid as it now stands, including a -1 set above.
    if (n == 1 && s[0] == '=') {
      r->mtid = r->tid;
    } else if (n == 1 && s[0] == '*') {
      r->mtid = -1;
    } else {
      r->mtid = header ? lookup(s, n) : -1;
    }
    s = field(true, &n);
    if (!parseInt(s, n, 10, 0, INT32_MAX, &v)) parseError();
    r->mpos = int32_t(v - 1);
    if (r->mpos < 0 && r->mtid >= 0) {
      warn("SAM parsing warning: Mapped mate cannot have zero coordinate; treated as unmapped\n");
      r->mtid = -1;
    }
    s = field(true, &n);
    if (!parseInt(s, n, 10, INT32_MIN, INT32_MAX, &v)) parseError();
    r->isize = int32_t(v);
    // 8. SEQ
    s = field(true, &n);
    if (n == 1 && s[0] == '*') {
      r->seqLen = 0;
    } else {
      // Packed bases and qualities take one and a half bytes per base, so this limit keeps them
      // within the 32-bit dataLen.
      if (n > size_t(INT32_MAX) / 2) parseError();
      r->seqLen = int32_t(n);
      // Checked only when both are given: a CIGAR without SEQ and a SEQ without CIGAR are
      // accepted.
      if (r->cigarCount && queryLen != r->seqLen)
        parseError("SAM parsing error: CIGAR and query sequence are of different length");
      size_t at = buf.size();
      // The new bytes must be zero because the loop ORs into them. The first base of a pair takes
      // the high half: "ACG" becomes 0x12 0x40.
      buf.resize(at + (n + 1) / 2, 0);
      for (size_t i = 0; i < n; i++)
        buf[at + i / 2] |= uint8_t(kSamBases.code[uint8_t(s[i])] << ((~i & 1) << 2));
    }
    // 9. QUAL
    s = field(false, &n);
    if (n == 1 && s[0] == '*') {
      // Missing qualities still take one byte per base, filled with 0xff.
      buf.insert(buf.end(), size_t(r->seqLen), 0xff);
    } else {
      if (n != size_t(r->seqLen)) parseError("SAM parsing error: SEQ and QUAL are of different length");
      // Qualities are stored without the text offset of 33: 'I' (73) becomes 40.
      for (size_t i = 0; i < n; i++) buf.push_back(uint8_t(s[i] - 33));
    }
    // 10. aux fields
    while (p < end) {
      s = field(false, &n);
      // Z and H values may be empty ("XZ:Z:"); every other type needs one.
      if (n < 5 || s[2] != ':' || s[4] != ':' || (n == 5 && s[3] != 'Z' && s[3] != 'H'))
        parseError("SAM parsing error: Incomplete aux field");
      char type = s[3];
      const char* val = s + 5;
      size_t vn = n - 5;
      buf.push_back(uint8_t(s[0]));
      buf.push_back(uint8_t(s[1]));
      switch (type) {
        // All four letters are stored as type 'A' with the character itself, so "c:5" keeps the
        // character '5', not the number 5.
        case 'A': case 'a': case 'C': case 'c':
          if (vn != 1) parseError("SAM parsing error: Incomplete aux field");
          buf.push_back('A');
          buf.push_back(uint8_t(val[0]));
          break;
        case 'i': case 'I': {
          // Either integer type is stored in the narrowest form that holds the value: -5 as 'c',
          // -200 as 's', 200 as 'C', 300 as 'S' and 70000 as 'I'.
          if (!parseInt(val, vn, 10, INT32_MIN, UINT32_MAX, &v))
            parseError("SAM parsing error: Integer out of range");
          if (v < 0) {
            if (v >= -128) { buf.push_back('c'); put<int8_t>(buf, int8_t(v)); }
            else if (v >= -32768) { buf.push_back('s'); put<int16_t>(buf, int16_t(v)); }
            else { buf.push_back('i'); put<int32_t>(buf, int32_t(v)); }
          } else {
            if (v < 256) { buf.push_back('C'); put<uint8_t>(buf, uint8_t(v)); }
            else if (v <= 65535) { buf.push_back('S'); put<uint16_t>(buf, uint16_t(v)); }
            else { buf.push_back('I'); put<uint32_t>(buf, uint32_t(v)); }
          }
          break;
        }
        case 'f': {
          double d;
          if (!parseDouble(val, vn, &d)) parseError();
          buf.push_back('f');
          put<float>(buf, float(d));
          break;
        }
        case 'd': {
          double d;
          if (!parseDouble(val, vn, &d)) parseError();
          buf.push_back('d');
          put<double>(buf, d);
          break;
        }
        case 'Z': case 'H':
          buf.push_back(uint8_t(type));
          buf.insert(buf.end(), val, val + vn);
          buf.push_back(0);
          break;
        case 'B': {
          if (vn < 1) parseError("SAM parsing error: Incomplete B-typed aux field");
          char sub = val[0];
          // strchr also finds the string's own terminator, hence the separate test for 0.
          if (!strchr("CcSsIif", sub) || sub == 0) parseError("SAM parsing error: Unrecognized type");
          uint32_t count = 0;
          // Each element follows a comma, so "c,1,2,3" counts 3 and a bare "c" is an empty array.
          // A trailing comma counts an empty element, which fails to parse below.
          for (size_t i = 1; i < vn; i++) count += val[i] == ',';
          if (vn > 1 && val[1] != ',') parseError("SAM parsing error: Incomplete B-typed aux field");
          buf.push_back('B');
          buf.push_back(uint8_t(sub));
          put<uint32_t>(buf, count);
          const char* e = val + vn;
          const char* q = val + 2;
          for (uint32_t k = 0; k < count; k++) {
            const char* c = static_cast<const char*>(memchr(q, ',', size_t(e - q)));
            if (!c) c = e;
            size_t en = size_t(c - q);
            unsigned long long u = 0;
            long long sv = 0;
            double d = 0;
            bool ok;
            switch (sub) {
              case 'C': ok = parseUnsigned(q, en, 0xff, &u); put<uint8_t>(buf, uint8_t(u)); break;
              case 'S': ok = parseUnsigned(q, en, 0xffff, &u); put<uint16_t>(buf, uint16_t(u)); break;
              case 'I': ok = parseUnsigned(q, en, 0xffffffffu, &u); put<uint32_t>(buf, uint32_t(u)); break;
              case 'c': ok = parseInt(q, en, 0, -128, 127, &sv); put<int8_t>(buf, int8_t(sv)); break;
              case 's': ok = parseInt(q, en, 0, -32768, 32767, &sv); put<int16_t>(buf, int16_t(sv)); break;
              case 'i': ok = parseInt(q, en, 0, INT32_MIN, INT32_MAX, &sv); put<int32_t>(buf, int32_t(sv)); break;
              default: ok = parseDouble(q, en, &d); put<float>(buf, float(d)); break;
            }
            if (!ok) parseError("SAM parsing error: Invalid B-typed aux value");
            q = c + 1;
          }
          break;
        }
        default:
          parseError("SAM parsing error: Unrecognized type");
      }
    }
  } catch (const ParseError& e) {
    failed = true;
    err = e.what ? e.what : "SAM parsing error";
  }
  // 11. The record takes a block of exactly the assembled size.
  free(r->data);
  size_t size = buf.size();
  // At least one byte is requested, so that an empty record does not ask for zero.
  r->data = static_cast<uint8_t*>(malloc(size ? size : 1));
  if (size) memcpy(r->data, buf.data(), size);
  r->dataLen = r->dataCap = int32_t(size);
  // Bytes before the aux fields. A two-letter name, one CIGAR operation and 5 bases give 3 + 4 + 3
  // + 5 = 15.
  int64_t fixed = int64_t(r->qnameLen) + 4 * int64_t(r->cigarCount) + (int64_t(r->seqLen) + 1) / 2 + r->seqLen;
  if (fixed > r->dataLen) {
    // A line cut short by an error: keep the record self-consistent.
    r->cigarCount = 0;
    // An error can strike after a count was set but before its bytes were appended. Dropping CIGAR
    // and sequence keeps the name usable, and the remaining bytes count as aux data.
    r->seqLen = 0;
    if (r->qnameLen > r->dataLen) r->qnameLen = 0;
    fixed = r->qnameLen;
  }
  r->auxLen = int32_t(r->dataLen - fixed);
  if (!failed) return 1;
  const char* tab = static_cast<const char*>(memchr(ln, '\t', size_t(len)));
  std::string start(ln, tab ? size_t(tab - ln) : size_t(len));
  while (!start.empty() && start.back() == '\n') start.pop_back();
  fprintf(stderr, ERRFMT("%s, at line starting as \"%s\"\n"), err, start.c_str());
  fflush(stderr);
  return -2;
}
