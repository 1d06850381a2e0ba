/*
 * Groups calls whose carriers split the kept haplotypes in the same way and writes a shared phase
 * set name and a phase side into their records. add() runs right after a record is appended and
 * stores a pattern, a signed record number and a germline flag in three parallel vectors. phase()
 * only reads these, so it can run once per sample after the last add(). The numbers are positions
 * in the caller's vector, so no record may be moved or removed between add() and phase().
 */
#include "algo/onco/pelwick_phaser.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>

BuggyTNPhaser::BuggyTNPhaser(const std::vector<Allele>& haplotypes, std::vector<VCFRecord>& records,
                             const std::vector<int32_t>& selected)
    : haplotypes_(haplotypes), records_(records), selected_(selected) {}

void BuggyTNPhaser::add(const std::vector<Allele>& alts, const std::vector<std::vector<int>>& haplotypeLists,
                        bool germline) {
  if (alts.empty()) return;
  const auto live = std::count_if(alts.begin(), alts.end(), [](const Allele& a) { return a.length != 0; });
  // A germline risk phases only when one alternate is left.
  if (germline && live != 1) return;
  const int32_t h = int32_t(haplotypes_.size());
  auto kept = [&](int32_t i) { return size_t(i) < selected_.size() && selected_[size_t(i)] != 0; };
  int32_t pivot = h;
  // With no kept haplotype besides 0 the pivot stays at h, an index that no pattern bit has.
  for (int32_t i = 0; i < h; ++i)
    if (i != excluded_ && kept(i)) {
      pivot = i;
      break;
    }
  // Every record of a multi-allelic locus gets the pattern of its first
  // remaining alternate.
  size_t k = 0;
  while (k < alts.size() && alts[k].length == 0) ++k;
  if (k == alts.size() || k + 1 >= haplotypeLists.size()) return;
  const std::vector<int>& carriers = haplotypeLists[k + 1];
  const bool c = std::find(carriers.begin(), carriers.end(), pivot) != carriers.end();
  // A bit is set where a haplotype differs from the pivot in carrying the call, so opposite calls
  // share a pattern. With four kept haplotypes and pivot 1, carriers {1, 2} and carriers {0, 3}
  // both give 1001; the first is stored with a positive number, the second with a negative one.
  Pattern pattern(size_t(h), c);
  for (int carrier : carriers)
    if (carrier >= 0 && carrier < h) pattern[size_t(carrier)] = !c;
  for (int32_t i = 0; i < h; ++i)
    if (!kept(i)) pattern[size_t(i)] = false;
  // Counted from 1, because a record number of 0 could not carry a sign.
  const int32_t n = int32_t(records_.size());
  patterns_.push_back(std::move(pattern));
  numbers_.push_back(c ? n : -n);
  germline_.push_back(germline);
}

void BuggyTNPhaser::phase(const char* sample) {
  using Groups = std::map<Pattern, std::vector<int32_t>>;
  Groups germline, somatic;
  for (size_t i = 0; i < patterns_.size(); ++i) {
    const Pattern& p = patterns_[i];
    // An all-clear pattern sets no kept haplotype apart from the pivot, so it ties the call to
    // nothing.
    if (std::find(p.begin(), p.end(), true) == p.end()) continue;
    (germline_[i] ? germline : somatic)[p].push_back(numbers_[i]);
  }
  Groups groups = germline;

  struct PhasePair {
    const Pattern* germline;
    const Pattern* somatic;
    int32_t distance;
  };
  auto within = [](const Pattern& a, const Pattern& b) {  // every set bit of a set in b
    for (size_t i = 0; i < a.size(); ++i)
      if (a[i] && !b[i]) return false;
    return true;
  };
  std::vector<PhasePair> pairs;
  for (const auto& [s, sList] : somatic)
    for (const auto& [g, gList] : germline) {
      if (!within(g, s) && !within(s, g)) continue;
      int32_t d = 0;
      for (size_t i = 0; i < g.size(); ++i) d += g[i] != s[i];
      pairs.push_back({&g, &s, d});
    }
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const PhasePair& a, const PhasePair& b) { return a.distance < b.distance; });
  std::set<Pattern> matched, used;
  // The nearest pairs come first, so a germline pattern takes just its closest somatic one, while
  // a somatic pattern may join several germline groups.
  for (const PhasePair& pair : pairs) {
    if (matched.count(*pair.germline)) continue;
    std::vector<int32_t>& group = groups[*pair.germline];
    const std::vector<int32_t>& add = somatic.at(*pair.somatic);
    group.insert(group.end(), add.begin(), add.end());
    matched.insert(*pair.germline);
    used.insert(*pair.somatic);
  }
  for (const auto& [s, list] : somatic)
    if (!used.count(s) && !groups.count(s)) groups.emplace(s, list);

  for (const auto& [pattern, group] : groups) {
    if (group.size() < 2) continue;
    // Germline numbers go in first, so a mixed group is named after its first germline call.
    const VCFRecord& anchor = records_[size_t(std::abs(group[0]) - 1)];
    char head[12];
    std::snprintf(head, sizeof head, "%u_", anchor.pos + 1);
    std::string pid = head;
    if (anchor.ref.bases) pid.append(anchor.ref.bases, size_t(anchor.ref.length));
    pid += '_';
    if (!anchor.alts.empty() && anchor.alts[0].bases) pid.append(anchor.alts[0].bases, size_t(anchor.alts[0].length));
    const bool anchorSign = group[0] > 0;
    for (int32_t r : group) {
      VCFRecord& record = records_[size_t(std::abs(r) - 1)];
      // A record in two groups keeps its first phase: PID and PGT hold one
      // value per sample.
      if (!record.getFormat(sample, "PID").empty()) continue;
      record.addFormat(sample, "PID", "%s", pid.c_str());
      record.addFormat(sample, "PGT", "%s", (r > 0) == anchorSign ? "0|1" : "1|0");
    }
    span_ += int32_t(records_[size_t(std::abs(group.back()) - 1)].pos) - int32_t(anchor.pos);
  }
}
