// Alleles as views over bases owned elsewhere (a reference window, a
// haplotype, an input line), and the symbolic alleles of VCF ALT columns.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One allele: `length` bytes at `bases` (not NUL-terminated, never owned).
// `extra` is never negative. In a VCFRecord ALT list it counts the trailing REF
// bases appended when the allele is printed; haplotype lists use it as a
// non-zero mark of the reference haplotype, which printing ignores.
struct Allele {
  const char* bases;
  int32_t length;
  int32_t extra;
};

// A symbolic allele is {pointer into SYMBOLIC_ALLELE_CODES, 1, 0}: its single
// byte is a code below 32, so it never equals a base letter and two symbolic
// alleles are equal exactly when their codes are.
constexpr int kSymbolicAlleleCount = 32;
constexpr uint8_t kSymbolicSpanDel = 4;   // "<*:DEL>"
constexpr uint8_t kSymbolicNonRef = 14;   // "<NON_REF>"
extern const char SYMBOLIC_ALLELE_CODES[kSymbolicAlleleCount];
// Name of each code; empty where the code has no printable name.
extern const char* const SYMBOLIC_ALLELE_NAMES[kSymbolicAlleleCount];

// The code byte of the symbolic name spelled by text[0, length) (for example
// "<NON_REF>"), or of code 0 when no table name equals it exactly. Readers make
// the allele {result, 1, 0} of every ALT text "<...>" of three or more bytes.
const char* lookupSymbolicAllele(const char* text, int length);

// True when the allele is a one-byte symbolic code.
inline bool isSymbolicAllele(const Allele& a) {
  return a.length == 1 && static_cast<unsigned char>(a.bases[0]) < kSymbolicAlleleCount;
}

// True when the two alleles spell the same bytes (symbolic codes included).
inline bool sameAlleleBases(const Allele& a, const Allele& b) {
  return a.length == b.length && (a.length == 0 || __builtin_memcmp(a.bases, b.bases, size_t(a.length)) == 0);
}

// True for the symbolic "<NON_REF>" allele.
inline bool isNonRefAllele(const Allele& a) {
  return isSymbolicAllele(a) && static_cast<unsigned char>(a.bases[0]) == kSymbolicNonRef;
}

// Shared read-only constants, constant-initialised (usable from any static
// initialiser and any thread).
extern const Allele NON_REF_ALLELE;   // prints "<NON_REF>"
extern const Allele SPAN_DEL_ALLELE;  // "*", the spanning-deletion allele
extern const Allele EMPTY_ALLELE;     // no bases; prints nothing
// Returned by reference for every absent INFO or FORMAT key.
extern const std::vector<std::string> EMPTY_VALUE_LIST;
