// The SAM header of a CRAM file as a dictionary: the header text, its lines
// by two-letter type with their key:value tags, name tables of the @SQ, @RG
// and @PG lines, and the chains of @PG lines linked by PP. Read CRAMs parse
// their stored header into one; written CRAMs parse the system's header text,
// add what the format needs and write the text rebuilt from the dictionary.
// A header is shared by reference counting; nothing is ever removed from it.
//
// Functions return -1 or null on failure (exhausted memory, malformed text);
// parse errors are also written to the error stream.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "readdata/cram/cram_hash.h"
#include "readdata/cram/cram_pools.h"
#include "readdata/cram/cram_text_buffer.h"

struct CramHeaderTag {
  CramHeaderTag* next;  // next tag of the line, or null
  // "XY:value" as written, terminated; for a @CO line the whole comment.
  char* text;
  int32_t length;       // bytes of text without the terminator
};

// One line; its type is the key under which its list hangs in the type table.
struct CramHeaderLine {
  CramHeaderLine* next;  // circular list of the lines of one type, in order added
  CramHeaderLine* prev;
  CramHeaderTag* tag;    // first tag, or null
  int32_t order;         // 0 for the first line of its type, then + 1
};

struct CramHeaderRef {  // one per @SQ line, in line order
  char* name;           // SN value (owned), or null
  int64_t length;       // LN value, 0 when absent
  CramHeaderLine* line;
  CramHeaderTag* tag;
};

struct CramHeaderReadGroup {  // one per @RG line
  char* name;                 // ID value (owned), or null
  CramHeaderLine* line;
  CramHeaderTag* tag;
  int32_t name_length;
  int32_t index;
};

struct CramHeaderProgram {  // one per @PG line
  char* name;               // ID value (owned), or null
  CramHeaderLine* line;
  CramHeaderTag* tag;
  int32_t name_length;
  int32_t index;
  int32_t previous;         // index of the program PP names, -1 when none
};

struct CramSamHeader {
  TextBuffer text;          // the text parsed so far, later additions appended
  CramTypeTable types;      // type code -> first line of the type
  TextPool* strings;        // every tag text
  ObjectPool* line_pool;
  ObjectPool* tag_pool;

  int32_t ref_count;
  int32_t ref_capacity;
  CramHeaderRef* refs;
  CramNameTable ref_names;  // SN -> index of the last line with that name

  int32_t rg_count;
  int32_t rg_capacity;
  CramHeaderReadGroup* read_groups;
  CramNameTable rg_names;

  int32_t pg_count;
  int32_t pg_end_count;     // chain ends
  int32_t pg_end_capacity;
  int32_t pg_capacity;
  CramHeaderProgram* programs;
  CramNameTable pg_names;
  int32_t* pg_ends;         // programs no other program names in PP, in order

  char id_buffer[1024];     // generated program IDs
  int32_t id_counter;       // starts at 1, never reset
  int32_t holders;          // reference count, starts at 1
};

// The type code of a two-letter type: first letter * 256 + second letter.
inline int32_t cram_header_type_code(const char* type) {
  return static_cast<unsigned char>(type[0]) * 256 + static_cast<unsigned char>(type[1]);
}

// A key and value of a line being added or changed.
struct CramHeaderPair {
  const char* key;    // its first two letters are the key
  const char* value;
};

CramSamHeader* cram_header_new();
// Parses `length` bytes of text (0: up to the terminator; null text: empty
// header) and links the programs. Null on failure.
CramSamHeader* cram_header_parse(const char* text, int64_t length);
// Appends the text (length 0: up to the terminator) and parses its lines. A
// failing line adds nothing; the lines before it stay.
int cram_header_add_text(CramSamHeader* h, const char* text, int64_t length);
// Appends a line of the pairs to the dictionary and the text; returns the
// line's order among the lines of its type, or -1.
int cram_header_add_line(CramSamHeader* h, const char* type, std::initializer_list<CramHeaderPair> pairs);
// (SQ, SN), (RG, ID) and (PG, ID) use the name tables (the last line with the
// name); otherwise the first line of the type whose tag `key` has the value;
// without a key the first line of the type. Null when none.
CramHeaderLine* cram_header_find_line(const CramSamHeader* h, const char* type, const char* key,
                                      const char* value);
// The line's first tag whose key is `key`. When `prev` is given it receives the
// tag before it (null for the first), or the line's last tag when none matches.
CramHeaderTag* cram_header_find_tag(const CramSamHeader* h, const CramHeaderLine* line, const char* key,
                                    CramHeaderTag** prev);
// Replaces the value of each pair's tag, or appends the tag at the end of the
// line. The text is stale afterwards until cram_header_rebuild_text.
int cram_header_set_tags(CramSamHeader* h, CramHeaderLine* line, std::initializer_list<CramHeaderPair> pairs);
// Replaces the text by the dictionary written out: the first @HD line, then
// every other type in type-table bucket order, each type's lines in order.
int cram_header_rebuild_text(CramSamHeader* h);
int64_t cram_header_text_length(const CramSamHeader* h);
const char* cram_header_text(const CramSamHeader* h);
void cram_header_retain(CramSamHeader* h);
// Drops one holder; the last frees the header and all it owns. Null is ignored.
void cram_header_release(CramSamHeader* h);
// Index of the @SQ entry with that SN, -1 when absent.
int32_t cram_header_ref_index(const CramSamHeader* h, const char* name);
CramHeaderReadGroup* cram_header_find_read_group(const CramSamHeader* h, const char* name);
// Recomputes every program's PP link and the chain ends; -1 when a PP names no
// program.
int cram_header_link_programs(CramSamHeader* h);
// `name` when no program has that ID, else "name.N" with the header's counter
// (a buffer valid until the next call).
const char* cram_header_unique_program_id(CramSamHeader* h, const char* name);
