/*
 * Builds and edits an in-memory SAM header. Text goes through parse_line, which checks a line,
 * cuts it into pooled tags, hangs it on the ring of its type and lets register_line index @SQ, @RG
 * and @PG lines by name. Lines added from pairs join the same path after their tags are made.
 * Lookups go through the name tables or walk a ring. Changing tags touches only the dictionary, so
 * the text has to be rebuilt before it is read again. Chains of programs are kept up as lines
 * arrive and recomputed in full by cram_header_link_programs.
 */
#include "readdata/cram/cram_sam_header.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Type codes match cram_header_type_code: for "SQ", 83 * 256 + 81 = 21329. write_line splits them
// back into the two letters.
constexpr int32_t kHD = 'H' * 256 + 'D';
constexpr int32_t kSQ = 'S' * 256 + 'Q';
constexpr int32_t kRG = 'R' * 256 + 'G';
constexpr int32_t kPG = 'P' * 256 + 'G';
constexpr int32_t kCO = 'C' * 256 + 'O';

// Parse failures other than the four messages: memory ran out.
const char* const kNoMemory = "";

bool has_key(const CramHeaderTag* t, const char* key) {
  return t->length >= 2 && t->text[0] == key[0] && t->text[1] == key[1];
}

// The value after "XY:"; empty for a tag too short to have one.
const char* value_of(const CramHeaderTag* t) { return t->length >= 3 ? t->text + 3 : t->text + t->length; }

bool is_type_letter(char c) { return c >= 'A' && c <= 'z'; }

char* copy_text(const char* s) {
  size_t n = std::strlen(s);
  char* out = static_cast<char*>(std::malloc(n + 1));
  if (out) std::memcpy(out, s, n + 1);
  return out;
}

// Grows an entry array to hold one more; false when memory runs out.
template <typename T>
bool grow(T** array, int32_t count, int32_t* capacity, int32_t first = 16) {
  if (count < *capacity) return true;
  // Stops before the doubling below could overflow int32_t.
  if (*capacity > INT32_MAX / 2) return false;
  int32_t cap = *capacity ? *capacity * 2 : first;
  // On the first call *array is null and realloc acts as malloc. Growth may move the entries, so
  // callers take a reference to an entry only after growing.
  T* grown = static_cast<T*>(std::realloc(*array, static_cast<size_t>(cap) * sizeof(T)));
  if (!grown) return false;
  *array = grown;
  *capacity = cap;
  return true;
}

CramHeaderTag* new_tag(CramSamHeader* h, const char* bytes, size_t n) {
  // The length is stored as int32_t, so a longer text is refused rather than cut.
  if (n > INT32_MAX) return nullptr;
  CramHeaderTag* t = static_cast<CramHeaderTag*>(object_pool_take(h->tag_pool));
  if (!t) return nullptr;
  t->text = text_pool_copy_n(h->strings, bytes, n);
  if (!t->text) return nullptr;
  t->next = nullptr;
  t->length = static_cast<int32_t>(n);
  return t;
}

// Appends the line to the end of its type's list.
int link_line(CramSamHeader* h, int32_t code, CramHeaderLine* line) {
  CramHashPut r;
  uint32_t b = cram_hash_put(&h->types, code, &r);
  if (r == CramHashPut::kFailed) return -1;
  // The first line of a type forms a ring of one, its own predecessor. That lets the branch below
  // reach the last line as first->prev and append without walking; a second line then gets order 1
  // and a third order 2.
  if (r == CramHashPut::kNew) {
    line->next = line->prev = line;
    line->order = 0;
    h->types.vals[b] = line;
  } else {
    CramHeaderLine* first = h->types.vals[b];
    CramHeaderLine* last = first->prev;
    line->prev = last;
    line->next = first;
    last->next = line;
    first->prev = line;
    line->order = last->order + 1;
  }
  return 0;
}

// Setting a name that is already present overwrites its index, so lookups by name give the latest
// line that carries it.
int name_table_set(CramNameTable* t, const char* name, int32_t index) {
  CramHashPut r;
  uint32_t b = cram_hash_put(t, name, &r);
  if (r == CramHashPut::kFailed) return -1;
  t->vals[b] = index;
  return 0;
}

int32_t name_table_get(const CramNameTable* t, const char* name) {
  uint32_t b = cram_hash_find(t, name);
  // A bucket number at or past n_buckets means the name is absent.
  return b < t->n_buckets ? t->vals[b] : -1;
}

// Replaces *name by a copy of the tag's value.
bool take_name(char** name, const CramHeaderTag* t) {
  // The copy is made before the old name is freed, so on failure *name is still valid and the
  // caller's failure path can free it.
  char* copy = copy_text(value_of(t));
  if (!copy) return false;
  std::free(*name);
  *name = copy;
  return true;
}

// Takes a program off the list of chain ends once another one names it in PP. With ends [0, 2], a
// new program following 2 leaves [0], and the caller then appends the newcomer. A program that
// already has a follower is not in the list, which then stays as it is.
void drop_chain_end(CramSamHeader* h, int32_t program) {
  if (h->pg_end_count == 0) return;
  // Programs usually follow the one added just before, so the last entry is tried before the whole
  // list is compacted.
  if (h->pg_ends[h->pg_end_count - 1] == program) {
    --h->pg_end_count;
    return;
  }
  int32_t kept = 0;
  for (int32_t i = 0; i < h->pg_end_count; ++i)
    if (h->pg_ends[i] != program) h->pg_ends[kept++] = h->pg_ends[i];
  h->pg_end_count = kept;
}

// Adds the array entry and name index for an @SQ, @RG or @PG line. The count is raised only as the
// last step: on failure the entry's name is freed here, and free_header, which goes by the counts,
// does not see the entry. If a line repeats its name tag, the last one wins.
int register_line(CramSamHeader* h, int32_t code, CramHeaderLine* line) {
  if (code == kSQ) {
    if (!grow(&h->refs, h->ref_count, &h->ref_capacity)) return -1;
    CramHeaderRef& e = h->refs[h->ref_count];
    e = {nullptr, 0, line, line->tag};
    for (CramHeaderTag* t = line->tag; t; t = t->next) {
      if (has_key(t, "SN")) {
        if (!take_name(&e.name, t)) goto sq_fail;
      } else if (has_key(t, "LN")) {
        // Reading stops at the first character that is not a digit, and a value without leading
        // digits gives 0.
        e.length = std::strtoll(value_of(t), nullptr, 10);
      }
    }
    // The index stored is the entry's position, which is the count before it is raised. A line
    // without SN still takes a position but cannot be found by name.
    if (e.name && name_table_set(&h->ref_names, e.name, h->ref_count) < 0) goto sq_fail;
    ++h->ref_count;
    return 0;
  sq_fail:
    std::free(e.name);
    return -1;
  }
  if (code == kRG) {
    if (!grow(&h->read_groups, h->rg_count, &h->rg_capacity)) return -1;
    CramHeaderReadGroup& e = h->read_groups[h->rg_count];
    e = {nullptr, line, line->tag, 0, h->rg_count};
    for (CramHeaderTag* t = line->tag; t; t = t->next)
      if (has_key(t, "ID")) {
        if (!take_name(&e.name, t)) goto rg_fail;
        e.name_length = static_cast<int32_t>(std::strlen(e.name));
      }
    if (e.name && name_table_set(&h->rg_names, e.name, h->rg_count) < 0) goto rg_fail;
    ++h->rg_count;
    return 0;
  rg_fail:
    std::free(e.name);
    return -1;
  }
  if (code == kPG) {
    if (!grow(&h->programs, h->pg_count, &h->pg_capacity)) return -1;
    // Room for the new chain end is made before anything is changed, so the append further down
    // cannot fail.
    if (!grow(&h->pg_ends, h->pg_end_count, &h->pg_end_capacity, 4)) return -1;
    CramHeaderProgram& e = h->programs[h->pg_count];
    e = {nullptr, line, line->tag, 0, h->pg_count, -1};
    for (CramHeaderTag* t = line->tag; t; t = t->next) {
      if (has_key(t, "ID")) {
        if (!take_name(&e.name, t)) goto pg_fail;
        e.name_length = static_cast<int32_t>(std::strlen(e.name));
      } else if (has_key(t, "PP")) {
        // Only programs added before this one can be found here; the rest are
        // linked by cram_header_link_programs.
        int32_t k = name_table_get(&h->pg_names, value_of(t));
        if (k >= 0) {
          e.previous = k;
          drop_chain_end(h, k);
        }
      }
    }
    // The program's own name is entered after its tags are read, so a PP equal to its own ID does
    // not find the program itself here.
    if (e.name && name_table_set(&h->pg_names, e.name, h->pg_count) < 0) goto pg_fail;
    // A new program is an end until a later one names it.
    h->pg_ends[h->pg_end_count++] = h->pg_count;
    ++h->pg_count;
    return 0;
  pg_fail:
    std::free(e.name);
    return -1;
  }
  // Other types, such as @HD and @CO, are reached only through the type table.
  return 0;
}

// Checks one line (without its newline) and adds it. Returns null, a parse
// message, or kNoMemory.
const char* parse_line(CramSamHeader* h, const char* p, size_t n) {
  // An empty line fails here too, so a blank line within the text is an error.
  if (n == 0 || p[0] != '@') return "Header line does not start with '@'";
  if (n < 3 || !is_type_letter(p[1]) || !is_type_letter(p[2]))
    return "Header line does not have a two character key";
  if (n == 3) return nullptr;  // only the type: nothing to add
  if (p[3] != '\t') return "Missing tab";
  int32_t code = static_cast<unsigned char>(p[1]) * 256 + static_cast<unsigned char>(p[2]);
  // Every field is checked before anything is added, so a failing line
  // leaves no half-built line behind.
  if (code != kCO) {
    for (size_t i = 4;;) {
      const char* f = p + i;
      const char* tab = static_cast<const char*>(std::memchr(f, '\t', n - i));
      size_t len = tab ? static_cast<size_t>(tab - f) : n - i;
      // The shortest field accepted is "XY:" with an empty value. A tab at the end of the line
      // leaves a field of length 0, which is refused here.
      if (len <= 2 || f[2] != ':') return "Malformed key:value pair";
      if (!tab) break;
      i += len + 1;
    }
  }
  CramHeaderLine* line = static_cast<CramHeaderLine*>(object_pool_take(h->line_pool));
  if (!line) return kNoMemory;
  line->tag = nullptr;
  if (code == kCO) {
    // The whole comment, tabs included, is one tag.
    if (!(line->tag = new_tag(h, p + 4, n - 4))) return kNoMemory;
  } else {
    // tail points at the link to fill next, first line->tag and then each tag's next, so the tags
    // keep their written order and the first needs no special case.
    CramHeaderTag** tail = &line->tag;
    for (size_t i = 4;;) {
      const char* f = p + i;
      const char* tab = static_cast<const char*>(std::memchr(f, '\t', n - i));
      size_t len = tab ? static_cast<size_t>(tab - f) : n - i;
      CramHeaderTag* t = new_tag(h, f, len);
      if (!t) return kNoMemory;
      *tail = t;
      tail = &t->next;
      if (!tab) break;
      i += len + 1;
    }
  }
  // Linking comes first because it sets the line's order and ring pointers; register_line then
  // indexes the line by its tags.
  if (link_line(h, code, line) < 0 || register_line(h, code, line) < 0) return kNoMemory;
  return nullptr;
}

int append(TextBuffer* b, const char* s) { return text_buffer_append(b, s, std::strlen(s)); }

// Reverses parse_line: each tag is written after a tab exactly as stored. A comment is a single
// tag holding its own tabs, so it comes out unchanged as well.
int write_line(TextBuffer* b, int32_t code, const CramHeaderLine* line) {
  char type[3] = {'@', static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
  if (text_buffer_append(b, type, 3) < 0) return -1;
  for (const CramHeaderTag* t = line->tag; t; t = t->next)
    if (text_buffer_append(b, "\t", 1) < 0 || text_buffer_append(b, t->text, t->length) < 0) return -1;
  return text_buffer_append(b, "\n", 1);
}

void free_header(CramSamHeader* h) {
  text_buffer_clear(&h->text);
  cram_hash_clear(&h->types);
  cram_hash_clear(&h->ref_names);
  cram_hash_clear(&h->rg_names);
  cram_hash_clear(&h->pg_names);
  // Names are allocated one by one and reached through the arrays, so they go before the arrays.
  // Lines, tags and tag texts belong to the pools and are released with them.
  for (int32_t i = 0; i < h->ref_count; ++i) std::free(h->refs[i].name);
  for (int32_t i = 0; i < h->rg_count; ++i) std::free(h->read_groups[i].name);
  for (int32_t i = 0; i < h->pg_count; ++i) std::free(h->programs[i].name);
  std::free(h->refs);
  std::free(h->read_groups);
  std::free(h->programs);
  std::free(h->pg_ends);
  object_pool_free(h->line_pool);
  object_pool_free(h->tag_pool);
  text_pool_free(h->strings);
  delete h;
}

}  // namespace

CramSamHeader* cram_header_new() {
  // The parentheses zero the counts, capacities and array pointers, which grow and free_header
  // depend on.
  CramSamHeader* h = new (std::nothrow) CramSamHeader();
  if (!h) return nullptr;
  h->strings = text_pool_new(8192);
  h->line_pool = object_pool_new(sizeof(CramHeaderLine));
  h->tag_pool = object_pool_new(sizeof(CramHeaderTag));
  h->id_counter = 1;
  h->holders = 1;
  if (!h->strings || !h->line_pool || !h->tag_pool) {
    free_header(h);
    return nullptr;
  }
  return h;
}

CramSamHeader* cram_header_parse(const char* text, int64_t length) {
  CramSamHeader* h = cram_header_new();
  if (!h || !text) return h;
  if (cram_header_add_text(h, text, length) < 0) {
    cram_header_release(h);
    return nullptr;
  }
  cram_header_link_programs(h);  // a PP naming no program is not an error here
  return h;
}

int cram_header_add_text(CramSamHeader* h, const char* text, int64_t length) {
  if (length < 0 || (!text && length > 0)) return -1;
  size_t len = length ? static_cast<size_t>(length) : (text ? std::strlen(text) : 0);
  size_t start = h->text.length;
  if (text_buffer_append(&h->text, text, len) < 0) return -1;
  // Lines are parsed from the appended copy; nothing below reads beyond it.
  const char* s = h->text.bytes + start;
  // Counts from 1 in each call, so a reported number refers to the text passed in, not to the
  // whole header.
  int line_no = 0;
  for (size_t pos = 0; pos < len;) {
    ++line_no;
    const char* line = s + pos;
    const char* nl = static_cast<const char*>(std::memchr(line, '\n', len - pos));
    size_t n = nl ? static_cast<size_t>(nl - line) : len - pos;
    const char* err = parse_line(h, line, n);
    // Compared by address and tested before the general case, so running out of memory returns
    // without printing a parse message.
    if (err == kNoMemory) return -1;
    if (err) {
      // The line has no terminator of its own, so its length is given as the precision, which must
      // be an int and is therefore capped.
      std::fprintf(stderr, "%s at line %d: \"%.*s\"\n", err, line_no, n > INT_MAX ? INT_MAX : static_cast<int>(n),
                   line);
      return -1;
    }
    // Steps over the newline if there is one; the last line may lack it.
    pos += n + (nl ? 1 : 0);
  }
  return 0;
}

// Writes the line to the text and builds its tags from what was written. Keys are appended whole,
// so each must be exactly two letters for value_of to find the value after the colon.
int cram_header_add_line(CramSamHeader* h, const char* type, std::initializer_list<CramHeaderPair> pairs) {
  int32_t code = cram_header_type_code(type);
  CramHeaderLine* line = static_cast<CramHeaderLine*>(object_pool_take(h->line_pool));
  if (!line) return -1;
  line->tag = nullptr;
  char head[3] = {'@', type[0], type[1]};
  if (text_buffer_append(&h->text, head, 3) < 0) return -1;
  CramHeaderTag** tail = &line->tag;
  for (const CramHeaderPair& kv : pairs) {
    if (text_buffer_append(&h->text, "\t", 1) < 0) return -1;
    // Kept as an offset because the appends that follow may move the buffer; the pointer is formed
    // only once the field is complete.
    size_t at = h->text.length;
    if (append(&h->text, kv.key) < 0 || append(&h->text, ":") < 0 || append(&h->text, kv.value) < 0) return -1;
    CramHeaderTag* t = new_tag(h, h->text.bytes + at, h->text.length - at);
    if (!t) return -1;
    *tail = t;
    tail = &t->next;
  }
  if (text_buffer_append(&h->text, "\n", 1) < 0) return -1;
  if (link_line(h, code, line) < 0 || register_line(h, code, line) < 0) return -1;
  return line->order;
}

CramHeaderLine* cram_header_find_line(const CramSamHeader* h, const char* type, const char* key,
                                      const char* value) {
  int32_t code = cram_header_type_code(type);
  if (key && value) {
    // An empty key is not read past its terminator.
    const char k[2] = {key[0], key[0] ? key[1] : '\0'};
    if (code == kSQ && k[0] == 'S' && k[1] == 'N') {
      int32_t i = name_table_get(&h->ref_names, value);
      return i >= 0 ? h->refs[i].line : nullptr;
    }
    if ((code == kRG || code == kPG) && k[0] == 'I' && k[1] == 'D') {
      const CramNameTable* t = code == kRG ? &h->rg_names : &h->pg_names;
      int32_t i = name_table_get(t, value);
      if (i < 0) return nullptr;
      return code == kRG ? h->read_groups[i].line : h->programs[i].line;
    }
  }
  uint32_t b = cram_hash_find(&h->types, code);
  if (b >= h->types.n_buckets) return nullptr;
  CramHeaderLine* first = h->types.vals[b];
  if (!key) return first;
  if (!value) return nullptr;
  CramHeaderLine* line = first;
  // The list is a ring, so the walk ends on returning to the first line rather than at null.
  do {
    for (const CramHeaderTag* t = line->tag; t; t = t->next)
      if (t->length >= 3 && has_key(t, key) && std::strcmp(t->text + 3, value) == 0) return line;
    line = line->next;
  } while (line != first);
  return nullptr;
}

CramHeaderTag* cram_header_find_tag(const CramSamHeader*, const CramHeaderLine* line, const char* key,
                                    CramHeaderTag** prev) {
  CramHeaderTag* before = nullptr;
  for (CramHeaderTag* t = line->tag; t; before = t, t = t->next)
    if (has_key(t, key)) {
      if (prev) *prev = before;
      return t;
    }
  if (prev) *prev = before;  // the last tag, or null
  return nullptr;
}

// Only the tags change. The names, lengths and name tables filled by register_line keep their
// earlier values, and a changed PP takes effect at the next cram_header_link_programs. If a pair
// fails, the pairs before it stay applied.
int cram_header_set_tags(CramSamHeader* h, CramHeaderLine* line, std::initializer_list<CramHeaderPair> pairs) {
  for (const CramHeaderPair& kv : pairs) {
    size_t vlen = std::strlen(kv.value);
    if (vlen > INT32_MAX - 4) return -1;
    // Two key letters, the colon, the value and the terminator: "VN" with "1.6" takes 3 + 4 = 7
    // bytes, and the stored length is 6.
    char* text = text_pool_alloc(h->strings, vlen + 4);
    if (!text) return -1;
    // The key's first two letters (padded to two), a colon and the value.
    std::snprintf(text, vlen + 4, "%2.2s:%s", kv.key, kv.value);
    CramHeaderTag* prev = nullptr;
    CramHeaderTag* t = cram_header_find_tag(h, line, kv.key, &prev);
    if (!t) {
      t = static_cast<CramHeaderTag*>(object_pool_take(h->tag_pool));
      if (!t) return -1;
      t->next = nullptr;
      // After a failed search prev is the line's last tag, or null for a line without tags, whose
      // first tag this becomes.
      if (prev)
        prev->next = t;
      else
        line->tag = t;
    }
    t->text = text;
    t->length = static_cast<int32_t>(vlen + 3);
  }
  return 0;
}

int cram_header_rebuild_text(CramSamHeader* h) {
  TextBuffer out;
  const CramTypeTable& types = h->types;
  uint32_t hd = cram_hash_find(&types, kHD);
  bool ok = true;
  if (hd < types.n_buckets) ok = write_line(&out, kHD, types.vals[hd]) == 0;  // later @HD lines are dropped
  for (uint32_t b = 0; ok && b < types.n_buckets; ++b) {
    // Skips empty buckets and @HD, which has already been written at the top.
    if (!cram_hash_holds(&types, b) || types.keys[b] == kHD) continue;
    const CramHeaderLine* first = types.vals[b];
    const CramHeaderLine* line = first;
    do {
      ok = write_line(&out, types.keys[b], line) == 0;
      line = line->next;
    } while (ok && line != first);
  }
  if (!ok) {
    text_buffer_clear(&out);
    return -1;
  }
  // The old text is dropped only once the new one is complete, so a failure leaves it untouched.
  text_buffer_clear(&h->text);
  h->text = out;
  return 0;
}

int64_t cram_header_text_length(const CramSamHeader* h) { return static_cast<int64_t>(h->text.length); }

// Gives an empty string rather than null before any text exists. Adding to or rebuilding the text
// can invalidate the pointer.
const char* cram_header_text(const CramSamHeader* h) { return h->text.bytes ? h->text.bytes : ""; }

// The count is a plain integer, so threads sharing a header must synchronise retain and release
// themselves.
void cram_header_retain(CramSamHeader* h) { ++h->holders; }

void cram_header_release(CramSamHeader* h) {
  if (!h) return;
  if (--h->holders <= 0) free_header(h);
}

int32_t cram_header_ref_index(const CramSamHeader* h, const char* name) {
  return name_table_get(&h->ref_names, name);
}

// The result points into the array, which may move when another @RG line is added.
CramHeaderReadGroup* cram_header_find_read_group(const CramSamHeader* h, const char* name) {
  int32_t i = name_table_get(&h->rg_names, name);
  return i >= 0 ? &h->read_groups[i] : nullptr;
}

int cram_header_link_programs(CramSamHeader* h) {
  if (h->pg_end_capacity < h->pg_count) {
    int32_t* grown = static_cast<int32_t*>(std::realloc(h->pg_ends, static_cast<size_t>(h->pg_count) * sizeof(int32_t)));
    if (!grown) return -1;
    h->pg_ends = grown;
    h->pg_end_capacity = h->pg_count;
  }
  // Every program starts as an end and is struck out with -1 when a PP names it; the survivors are
  // then packed to the front. With programs 1 and 2 both following 0, [0, 1, 2] becomes [-1, 1, 2]
  // and then [1, 2].
  for (int32_t i = 0; i < h->pg_count; ++i) h->pg_ends[i] = i;
  bool unresolved = false;
  for (int32_t i = 0; i < h->pg_count; ++i) {
    CramHeaderTag* pp = cram_header_find_tag(h, h->programs[i].line, "PP", nullptr);
    if (!pp) continue;
    int32_t k = name_table_get(&h->pg_names, value_of(pp));
    if (k < 0) {
      // An unknown PP does not stop the pass: the other links and the chain ends are still
      // completed before -1 is returned.
      unresolved = true;
      continue;
    }
    h->programs[i].previous = k;
    h->pg_ends[k] = -1;
  }
  int32_t kept = 0;
  for (int32_t i = 0; i < h->pg_count; ++i)
    if (h->pg_ends[i] >= 0) h->pg_ends[kept++] = h->pg_ends[i];
  h->pg_end_count = kept;
  return unresolved ? -1 : 0;
}

// Nothing is reserved: the ID counts as taken only once a @PG line with it has been added. When
// the name is free, the caller's own pointer comes back.
const char* cram_header_unique_program_id(CramSamHeader* h, const char* name) {
  if (name_table_get(&h->pg_names, name) < 0) return name;
  do {
    // The name is cut to 1000 bytes so that the dot, the number and the terminator fit in the
    // 1024-byte buffer. The counter moves on with each try: if "aln" and "aln.1" are taken, a
    // counter at 1 leads to "aln.2".
    std::snprintf(h->id_buffer, sizeof h->id_buffer, "%.1000s.%d", name, h->id_counter++);
  } while (name_table_get(&h->pg_names, h->id_buffer) >= 0);
  return h->id_buffer;
}
