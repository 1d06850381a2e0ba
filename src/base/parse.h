// Number parsers with one error contract for every option value, and string
// splitters for option lists and record lines.
//
// Parsers return 0 on success, EINVAL when the text holds no number (the
// result is left untouched by the 32-bit integer forms and bool, 0 is stored
// by the others), and ERANGE when the value was out of range and has been
// clamped into the result. Integer texts choose their base like C literals
// ("0x" hexadecimal, leading "0" octal, else decimal); characters after the
// number are ignored ("12abc" reads as 12).
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

int parse_int(const char* text, int* out);
int parse_int_range(const char* text, const int& min, const int& max, int* out);
// A negative text is a huge unsigned number: "-5" clamps to the upper bound.
int parse_uint(const char* text, unsigned* out);
int parse_uint_range(const char* text, const unsigned& min, const unsigned& max, unsigned* out);
int parse_long(const char* text, long* out);
int parse_long_range(const char* text, const long& min, const long& max, long* out);
// "-1" gives ULONG_MAX with success; other negative texts give 0 with ERANGE.
int parse_ulong(const char* text, unsigned long* out);
int parse_ulong_range(const char* text, const unsigned long& min, const unsigned long& max,
                      unsigned long* out);
// Overflow and infinities clamp to the largest finite double (with sign) and
// give ERANGE; an underflow to exactly 0 gives ERANGE; "nan" succeeds.
int parse_double(const char* text, double* out);
int parse_double_range(const char* text, const double& min, const double& max, double* out);
// "true" or "false" in any case, nothing else (no surrounding blanks).
int parse_bool(const char* text, bool* out);

// Strict decimal integer for driver options: optional sign and digits only,
// within [min, max]. Returns false for anything else (empty, trailing text,
// another base, out of range).
bool parse_decimal(const char* text, long long min, long long max, long long* out);

// Splitters: the separator (non-empty) is searched left to right without
// overlap. An inner empty piece counts ("a,,b" -> a, "", b); a trailing
// separator adds nothing ("a," -> a); an empty text gives no piece. All
// append to `out` without clearing it.
void split_inplace(char* text, const char* sep, std::vector<char*>& out);
void split_string(const char* text, const char* sep, std::vector<std::string>& out);
// Without sep, head is the whole text and tail empty.
void split_first(const char* text, const char* sep, std::string& head, std::string& tail);
// Writes NUL over the first separator character; returns strlen(sep), or 0
// (tail null) when sep does not occur.
int split_first_inplace(char* text, const char* sep, char** head, char** tail);
void split_pairs(const char* text, const char* sep, const char* kv_sep,
                 std::vector<std::pair<std::string, std::string>>& out);
// As split_pairs; a later key replaces an earlier one.
void split_map(const char* text, const char* sep, const char* kv_sep,
               std::map<std::string, std::string>& out);
