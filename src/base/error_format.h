// Error-format catalogue: every user-visible error format passes through
// lookup_error_format() so a table of coded texts could replace the built-in
// wording without touching the places that raise the errors.
#pragma once

#include <cstdio>
#include <string>

// The text to use in place of `format`: its coded text when one is defined,
// else "Error: " followed by `format`, formatted into a 4096-byte buffer owned
// by the calling thread. Valid until the same thread's next lookup. Never fails.
const char* lookup_error_format(const char* format);

// Prints the catalogue report: every registered format, grouped by code
// (see error_format.cpp). The driver's "query_error_format" option calls it.
void print_error_formats(FILE* out);

// Prints the catalogue text of "Fork failed\n" on the error stream.
void print_fork_failed();

// A failure whose text users and their scripts already know keeps that text,
// verbatim, as its first line; what the user needs to act on it (the file,
// the system's reason, the fix) follows on the next line. Returns
// `message` (given a line end when it has none), then `explanation` and a line
// end; an empty explanation adds nothing.
std::string with_explanation(const std::string& message, const std::string& explanation);
// Prints with_explanation(message, explanation) on `out` in one write.
void print_with_explanation(FILE* out, const std::string& message, const std::string& explanation);

namespace qv_errfmt_detail {
// One registration entry: the literal format of one call site. Entries live in
// the linker section "qv_errfmt" so the table is complete before any static
// initialiser runs.
struct Entry {
  const char* format;
};
}  // namespace qv_errfmt_detail

// ERRFMT("literal %s\n") registers the literal for the catalogue and returns
// lookup_error_format() of it. Use it at every place that prints or throws an
// error built from a literal format:
//   fprintf(stderr, ERRFMT("Failed to open file %s: %s\n"), path, strerror(e));
//   throw std::runtime_error(qv::format(ERRFMT("%s: Invalid %s value %s\n"), ...));
// Only in functions defined out of line: inside an inline function of a header
// the entry lands in a group section, which the compiler refuses to mix with
// the plain entries of a file (several sources share one file in unity builds).
#define ERRFMT(literal)                                                              \
  ([]() -> const char* {                                                             \
    __attribute__((section("qv_errfmt"), used, retain)) static const                 \
        ::qv_errfmt_detail::Entry qv_errfmt_entry = {literal};                       \
    return ::lookup_error_format(qv_errfmt_entry.format);                            \
  }())
