/*
 * Works out which neighbouring variants of a region sit on the same haplotype and writes the
 * answer into their VCF records as PID and PGT. Two independent phasers do this: one compares
 * carrier patterns pair by pair, the other solves for how many copies of each distinct haplotype
 * explain the called genotypes. Both are fed one variant at a time through add, which identifies
 * the variant by the current size of the shared record vector, so its record must already be
 * appended. A later call to phase reads what was gathered, edits those records in place and adds
 * the phased distance to spanTotal.
 */
#include "algo/vcall/phaser.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <stdexcept>
#include <string>

namespace {

// A phaser's invariant checks stop the run: a violation is a fault of the
// calling code, never of the input.
void require(bool ok, const char* what) {
  if (!ok) throw std::logic_error(std::string("phaser: assertion failed: ") + what);
}

// A symbolic allele keeps an index into the name table in its first byte, not text. Other alleles
// are copied by length, so no terminator is assumed.
std::string alleleText(const Allele& a) {
  if (isSymbolicAllele(a)) return SYMBOLIC_ALLELE_NAMES[uint8_t(a.bases[0])];
  return std::string(a.bases, size_t(a.length));
}

}  // namespace

BuggyPhaser::BuggyPhaser(const std::vector<Allele>* haplotypes, std::vector<VCFRecord>* records)
    : haplotypes_(haplotypes), records_(records) {
  // The first haplotype with a nonzero extra becomes the reference; the search stops there.
  for (size_t h = 0; h < haplotypes->size(); ++h) {
    if ((*haplotypes)[h].extra != 0) {
      refHap_ = int32_t(h);
      break;
    }
  }
  scratch_.assign(haplotypes->size(), false);
}

// Stores one bit pattern over the haplotypes plus a signed record number. With haplotype 0 as
// reference and 1 and 2 as the others, carriers {1} and carriers {2} both give the pattern 0,0,1,
// the first with a positive number and the second with a negative one; phase reads that as trans.
void BuggyPhaser::add(const std::vector<Allele>& alts, const std::vector<std::vector<int>>& allelehaps) {
  // Only biallelic variants: dropped alternates and <NON_REF> do not count.
  int k = -1;
  for (size_t i = 0; i < alts.size(); ++i) {
    if (alts[i].length == 0 || isNonRefAllele(alts[i])) continue;
    // A second real alternate makes the site multiallelic: nothing is stored and phase never
    // touches its record.
    if (k >= 0) return;
    k = int(i);
  }
  if (k < 0) return;
  static const std::vector<int> kNone;
  // Slot 0 of allelehaps belongs to the reference allele, hence the shift by one. The empty list
  // is static because the reference bound here must not dangle.
  const std::vector<int>& carriers = size_t(k) + 1 < allelehaps.size() ? allelehaps[size_t(k) + 1] : kNone;
  const int first = refHap_ == 0 ? 1 : 0;
  // Oriented so that the first non-reference haplotype is never set: two
  // variants then compare equal when they sit on the same haplotypes or on
  // complementary ones, and the sign tells which.
  const bool flipped = std::find(carriers.begin(), carriers.end(), first) != carriers.end();
  std::fill(scratch_.begin(), scratch_.end(), flipped);
  for (int h : carriers)
    if (h >= 0 && size_t(h) < scratch_.size()) scratch_[size_t(h)] = !flipped;
  // The flipped fill also sets the reference's bit. Left set, it would make complementary variants
  // compare unequal.
  if (refHap_ >= 0) scratch_[size_t(refHap_)] = false;
  patterns_.push_back(scratch_);
  // The number is one-based because zero could not carry a sign; phase subtracts one to get the
  // index.
  const int32_t number = int32_t(records_->size());
  signedRecords_.push_back(flipped ? number : -number);
}

void BuggyPhaser::phase(const char* sample) {
  const size_t n = patterns_.size();
  // Zero means ungrouped; otherwise the absolute value is the group and the sign is the side
  // within it.
  std::vector<int32_t> group(n, 0);
  std::vector<bool> zero(n);
  for (size_t i = 0; i < n; ++i)
    zero[i] = std::none_of(patterns_[i].begin(), patterns_[i].end(), [](bool b) { return b; });
  int32_t groups = 0;
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = i + 1; j < n; ++j) {
      const bool same = patterns_[i] == patterns_[j];
      const bool sameSign = (signedRecords_[i] > 0) == (signedRecords_[j] > 0);
      // A pattern with no bit (a variant on every non-reference haplotype)
      // is cis with everything: a hom-alt call then reads "0|1", which the
      // joint genotyper expects of the files it reads.
      const bool trans = same && !sameSign && !zero[i] && !zero[j];
      const bool cis = (same && sameSign) || zero[i] || zero[j];
      if (!trans && !cis) continue;
      if (group[i] == 0) {
        // A link into a group opened later conflicts: the region stays
        // unphased rather than half phased.
        if (group[j] != 0) return;
        group[i] = ++groups;
        group[j] = trans ? -groups : groups;
      } else if (group[j] == 0) {
        group[j] = trans ? -group[i] : group[i];
      }
    }
  }
  // Writing starts only after all pairs have been linked, so the early return above leaves every
  // record untouched.
  for (int32_t g = 1; g <= groups; ++g) {
    std::string pid;
    uint32_t firstPos = 0, lastPos = 0;
    bool any = false;
    for (size_t i = 0; i < n; ++i) {
      if (std::abs(group[i]) != g) continue;
      VCFRecord& rec = (*records_)[size_t(std::abs(signedRecords_[i])) - 1];
      if (!any) {
        // The group is named after its first member: a record at zero-based position 100 with A>G
        // gives "101_A_G". That member always has a positive sign, so it reads "0|1" and the
        // others are phased relative to it.
        pid = std::to_string(rec.pos + 1u) + "_" + std::string(rec.ref.bases, size_t(rec.ref.length)) + "_" +
              (rec.alts.empty() ? std::string() : alleleText(rec.alts[0]));
        firstPos = rec.pos;
        any = true;
      }
      lastPos = rec.pos;
      rec.addFormat(sample, "PID", "%s", pid.c_str());
      rec.addFormat(sample, "PGT", "%s", group[i] > 0 ? "0|1" : "1|0");
    }
    spanTotal += int32_t(lastPos - firstPos);
  }
}

GraphPhaser::GraphPhaser(const std::vector<Allele>* haplotypes, std::vector<VCFRecord>* records)
    : haplotypes_(haplotypes), records_(records), hapVarAllele_(haplotypes->size()) {}

// Records for each haplotype which allele it carries at this variant. Alleles are renumbered
// without the skipped alternates: with alts G, <NON_REF>, T, the reference is 0, G is 1, T is 2
// and the count is 3.
void GraphPhaser::add(const std::vector<Allele>& alts, const std::vector<std::vector<int>>& allelehaps) {
  require((alts.size() + 1) >= allelehaps.size(), "(alts.size() + 1) >= allelehaps.size()");
  vars_.push_back(int32_t(records_->size()));
  int32_t c = 0;
  for (size_t i = 0; i < allelehaps.size(); ++i) {
    if (i > 0 && (alts[i - 1].length <= 0 || isNonRefAllele(alts[i - 1]))) continue;
    for (int hidx : allelehaps[i]) {
      require((hidx >= 0) && (hidx < (int)hapVarAllele_.size()), "(hidx >= 0) && (hidx < (int)hap_var_allele.size())");
      hapVarAllele_[size_t(hidx)].push_back(c);
    }
    ++c;
  }
  alleleCounts_.push_back(c);
  for (std::vector<int32_t>& v : hapVarAllele_) {
    // A haplotype not listed under a kept allele gets a filler that is at least the allele count,
    // so phase sets no bit for it. One listed twice ends up too long and fails the next check.
    if (v.size() < vars_.size()) v.push_back(int32_t(alts.size()) + 1);
    require(v.size() == vars_.size(), "hap_var_allele[i].size() == vars.size()");
  }
}

// Treats every (variant, allele) pair as a column, each distinct haplotype as a row of bits and
// the GT calls as column totals, then asks solve how many copies of each row add up to those
// totals. Each record must already hold exactly one GT value for the sample.
void GraphPhaser::phase(const char* sample) {
  const size_t n = vars_.size();
  if (n < 2) return;
  std::vector<int> offset(n + 1, 0);
  // Allele counts 2 and 3 give offsets 0, 2, 5, so allele 2 of the second variant is column 4.
  for (size_t i = 0; i < n; ++i) offset[i + 1] = offset[i] + alleleCounts_[i];
  const size_t L = size_t(offset[n]);
  // Duplicates must be merged: two equal rows would make the system singular and solve would give
  // up.
  std::set<std::vector<int>> distinct;
  for (const std::vector<int32_t>& alleles : hapVarAllele_) {
    std::vector<int> row(L, 0);
    for (size_t i = 0; i < n; ++i)
      if (alleles[i] < alleleCounts_[i]) row[size_t(offset[i] + alleles[i])] = 1;
    distinct.insert(std::move(row));
  }
  std::vector<int> observed(L, 0);
  for (size_t i = 0; i < n; ++i) {
    const VCFRecord& rec = (*records_)[size_t(vars_[i]) - 1];
    const VCFRecord::ValueList& gts = rec.getFormat(sample, "GT");
    require(gts.size() == 1, "gts.size() == 1");
    const std::string& gt = gts[0];
    size_t p = 0;
    while (p <= gt.size()) {
      const size_t q = std::min(gt.find_first_of("|/", p), gt.size());
      const std::string piece = gt.substr(p, q - p);
      // A no-call says nothing about the sample's haplotypes: reading it as
      // the reference allele would phase a genotype that was never called.
      if (piece.find('.') != std::string::npos) return;
      long a = 0;
      for (char ch : piece) {
        if (ch < '0' || ch > '9') break;
        a = a * 10 + (ch - '0');
        // Stops before a long digit run can overflow; so large an index fails the range test below
        // anyway.
        if (a > 1000000) break;
      }
      if (a >= 0 && a < alleleCounts_[i]) ++observed[size_t(offset[i] + int(a))];
      p = q + 1;
    }
  }
  std::vector<std::vector<int>> patterns(distinct.begin(), distinct.end());
  std::vector<int> mult;
  // Without a single exact solution no record is changed.
  if (solve(patterns, observed, mult) != 1) return;
  std::vector<const std::vector<int>*> chosen;
  for (size_t j = 0; j < patterns.size(); ++j)
    for (int m = 0; m < mult[j]; ++m) chosen.push_back(&patterns[j]);
  // The set sorts ascending, so reversing puts haplotypes with the reference allele at the first
  // variant in front. Rows 0101 and 1010 become 1010, 0101, and both variants read "0|1".
  std::reverse(chosen.begin(), chosen.end());
  const VCFRecord& first = (*records_)[size_t(vars_.front()) - 1];
  const VCFRecord& last = (*records_)[size_t(vars_.back()) - 1];
  // Two 32-bit numbers, the underscore and the terminator need at most 22 bytes.
  char pid[32];
  std::snprintf(pid, sizeof pid, "%u_%u", first.pos + 1u, last.pos + 1u);
  spanTotal += int32_t(last.pos - first.pos);
  for (size_t i = 0; i < n; ++i) {
    std::string pgt;
    for (size_t k = 0; k < chosen.size(); ++k) {
      const std::vector<int>& row = *chosen[k];
      for (int a = 0; a < alleleCounts_[i]; ++a) {
        if (row[size_t(offset[i] + a)] != 1) continue;
        if (k > 0) pgt += '|';
        pgt += std::to_string(a);
        break;
      }
    }
    VCFRecord& rec = (*records_)[size_t(vars_[i]) - 1];
    rec.addFormat(sample, "PID", "%s", pid);
    rec.addFormat(sample, "PGT", "%s", pgt.c_str());
  }
}

// Finds nonnegative whole copy numbers whose weighted sum of patterns equals counts. Returns 1 on
// success, 0 when the patterns are linearly dependent and so fix no unique answer, and 2 when the
// solution is not usable; multiplicities is meaningful only after 1.
int GraphPhaser::solve(const std::vector<std::vector<int>>& patterns, const std::vector<int>& counts,
                       std::vector<int>& multiplicities) {
  const size_t H = patterns.size(), L = counts.size();
  multiplicities.assign(H, 0);
  // Normal equations (A^T A) x = A^T b with A(l, h) = patterns[h][l].
  std::vector<double> N(H * H, 0.0), r(H, 0.0);
  for (size_t i = 0; i < H; ++i) {
    for (size_t l = 0; l < L; ++l) r[i] += double(patterns[i][l]) * counts[l];
    for (size_t j = 0; j < H; ++j) {
      double s = 0;
      for (size_t l = 0; l < L; ++l) s += double(patterns[i][l]) * patterns[j][l];
      N[i * H + j] = s;
    }
  }
  // LU with partial pivoting; an exactly zero pivot is a singular matrix.
  std::vector<size_t> perm(H);
  bool singular = false;
  for (size_t k = 0; k < H; ++k) {
    size_t best = k;
    for (size_t i = k + 1; i < H; ++i)
      if (std::fabs(N[i * H + k]) > std::fabs(N[best * H + k])) best = i;
    perm[k] = best;
    // Whole rows are swapped, including the multipliers already stored below the diagonal. That is
    // what allows all the swaps to be applied to r at once before forward substitution.
    if (best != k)
      for (size_t j = 0; j < H; ++j) std::swap(N[k * H + j], N[best * H + j]);
    const double pivot = N[k * H + k];
    if (pivot == 0) {
      singular = true;
      continue;
    }
    for (size_t i = k + 1; i < H; ++i) {
      const double f = N[i * H + k] / pivot;
      N[i * H + k] = f;
      for (size_t j = k + 1; j < H; ++j) N[i * H + j] -= f * N[k * H + j];
    }
  }
  if (singular) return 0;
  for (size_t k = 0; k < H; ++k) std::swap(r[k], r[perm[k]]);
  for (size_t i = 0; i < H; ++i)
    for (size_t j = 0; j < i; ++j) r[i] -= N[i * H + j] * r[j];
  for (size_t i = H; i-- > 0;) {
    for (size_t j = i + 1; j < H; ++j) r[i] -= N[i * H + j] * r[j];
    r[i] /= N[i * H + i];
  }
  // Values that are not finite are the substitution failing.
  for (size_t h = 0; h < H; ++h) {
    const double x = std::floor(r[h] + 0.5);
    // The range is tested before the cast because converting an out-of-range double to int is
    // undefined.
    if (!std::isfinite(x) || x < -2147483648.0 || x > 2147483647.0) return 2;
    multiplicities[h] = int(x);
  }
  for (int m : multiplicities)
    if (m < 0) return 2;
  // Least squares yields an answer even when none fits exactly, so the rounded one is checked in
  // integers. Patterns 0101 and 1010 with counts 1,1,2,0 solve to 0.5 and 1.5, round to 1 and 2,
  // and give 2 in the first column instead of 1, hence the result 2.
  for (size_t l = 0; l < L; ++l) {
    long s = 0;
    for (size_t h = 0; h < H; ++h) s += long(multiplicities[h]) * patterns[h][l];
    if (s != counts[l]) return 2;
  }
  return 1;
}
