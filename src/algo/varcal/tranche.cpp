#include "algo/varcal/tranche.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>
#include <stdexcept>

#include "algo/varcal/variant_data.h"
#include "base/error_format.h"
#include "output/output_file.h"
#include "base/strfmt.h"

namespace {

// 1 - (truth data at sorted positions i..n-1) / (truth data), NaN without
// truth data; never decreases with i.
std::vector<double> runningTruthSensitivity(const std::vector<VariantDatum*>& sorted) {
  const size_t n = sorted.size();
  long truths = 0;
  for (const VariantDatum* d : sorted) truths += d->truth;
  std::vector<double> running(n);
  long above = 0;
  for (size_t i = n; i-- > 0;) {
    above += sorted[i]->truth;
    running[i] = 1.0 - double(above) / double(truths);
  }
  return running;
}

}  // namespace

std::vector<Tranche> computeTranches(const std::vector<VariantDatum*>& data, const std::vector<double>& targets,
                                     int model) {
  // The cut is found on the scores with each site's prior bonus over the
  // least favoured site taken off. A truth resource usually carries a high
  // prior, so its sites score higher than true variants no resource names;
  // a cut placed at a share of the truth sites' own VQSLOD would then pass
  // a smaller share of those other true variants, and the tranche would
  // promise a sensitivity it does not keep. Sites without a resource (all
  // of one prior) rank on their VQSLOD unchanged, which is also what the
  // cut is compared with.
  // A truth site the positive model was trained on ranks on its held-out
  // score, from the model of the folds that did not hold it: its own score
  // is raised by having been seen, so a cut placed among those scores kept
  // fewer of the true variants no resource names than the tranche promised
  // (97.6% instead of 99% on a 30x call set).
  double lowestPrior = std::numeric_limits<double>::infinity();
  double lowestLod = std::numeric_limits<double>::infinity();
  for (const VariantDatum* d : data) {
    lowestPrior = std::min(lowestPrior, d->prior);
    lowestLod = std::min(lowestLod, d->lod);
  }
  std::vector<std::pair<double, VariantDatum*>> ranked;
  ranked.reserve(data.size());
  for (VariantDatum* d : data) {
    const double score = d->fold >= 0 ? d->heldOutLod : d->lod;
    ranked.emplace_back(score - (d->prior - lowestPrior), d);
  }
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<VariantDatum*> sorted;
  sorted.reserve(ranked.size());
  for (const auto& r : ranked) sorted.push_back(r.second);
  const std::vector<double> running = runningTruthSensitivity(sorted);
  std::vector<double> ts(targets);
  std::stable_sort(ts.begin(), ts.end());
  std::vector<Tranche> out;
  for (double t : ts) {
    const double threshold = 1 - t / 100;
    size_t i = 0;
    while (i < running.size() && !(threshold <= running[i])) ++i;
    if (i == running.size()) continue;
    // Below the lowest VQSLOD every datum passes: the cut says so plainly.
    const double cut = std::max(ranked[i].first, lowestLod);
    Tranche tr;
    tr.targetTruthSensitivity = t;
    tr.minVQSLod = cut;
    tr.model = model;
    long knownTi = 0, knownTv = 0, novelTi = 0, novelTv = 0;
    for (const VariantDatum* d : data) {
      if (d->truth) ++tr.accessibleTruthSites;
      if (!(d->lod >= cut)) continue;
      if (d->truth) ++tr.callsAtTruthSites;
      if (d->known) {
        ++tr.numKnown;
        if (d->biallelicSnp) (d->transition ? knownTi : knownTv)++;
      } else {
        ++tr.numNovel;
        (d->transition ? novelTi : novelTv)++;
      }
    }
    tr.knownTiTv = knownTv ? double(knownTi) / double(knownTv) : 0.0;
    tr.novelTiTv = novelTv ? double(novelTi) / double(novelTv) : 0.0;
    out.push_back(tr);
  }
  return out;
}

void writeTranchesFile(const std::vector<Tranche>& tranches, const std::string& path, const char* who) {
  FILE* f = outputs::open_stream(path, "w");
  if (!f) throw std::invalid_argument("cannot open file " + path + ", " + std::strerror(errno));
  std::vector<Tranche> sorted(tranches);
  std::stable_sort(sorted.begin(), sorted.end(), [](const Tranche& a, const Tranche& b) {
    return a.targetTruthSensitivity < b.targetTruthSensitivity;
  });
  std::fputs("# Variant quality score tranches file\n", f);
  std::fprintf(f, "# Version number %d\n", 5);
  std::fputs(
      "targetTruthSensitivity,numKnown,numNovel,knownTiTv,novelTiTv,minVQSLod,filterName,model,"
      "accessibleTruthSites,callsAtTruthSites,truthSensitivity\n",
      f);
  double previous = 0;
  for (const Tranche& t : sorted) {
    const char* model = variantTypeName(t.model & 3);
    const double sensitivity =
        t.accessibleTruthSites > 0 ? double(t.callsAtTruthSites) / double(t.accessibleTruthSites) : 0.0;
    std::fprintf(f, "%.2f,%d,%d,%.4f,%.4f,%.4f,VQSRTranche%s%.2fto%.2f,%s,%d,%d,%.4f\n", t.targetTruthSensitivity,
                 t.numKnown, t.numNovel, t.knownTiTv, t.novelTiTv, t.minVQSLod, model, previous,
                 t.targetTruthSensitivity, model, t.accessibleTruthSites, t.callsAtTruthSites, sensitivity);
    previous = t.targetTruthSensitivity;
  }
  // A full disk shows in the stream's error flag or at the final flush.
  const bool bad = std::ferror(f) != 0;
  const int e = errno;
  if (std::fclose(f) != 0 || bad)
    throw std::runtime_error(qv::format(ERRFMT("%s: Failed to close file %s: %s\n"), who, path.c_str(),
                                        std::strerror(bad ? (e ? e : EIO) : errno)));
}

std::vector<Tranche> readTranchesFile(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) throw std::invalid_argument("cannot open file " + path + ", " + std::strerror(errno));
  std::vector<Tranche> out;
  char* line = nullptr;
  size_t cap = 0;
  std::string error;
  while (getline(&line, &cap, f) != -1) {
    if (line[0] == '#' || strncmp(line, "targetTruthSensitivity", 22) == 0) continue;
    Tranche t;
    char name[256], model[64];
    double sensitivity;
    if (std::sscanf(line, "%lf,%d,%d,%lf,%lf,%lf,%255[^,],%63[^,],%d,%d,%lf", &t.targetTruthSensitivity,
                    &t.numKnown, &t.numNovel, &t.knownTiTv, &t.novelTiTv, &t.minVQSLod, name, model,
                    &t.accessibleTruthSites, &t.callsAtTruthSites, &sensitivity) != 11) {
      error = "Unsupported tranche file " + path;
      break;
    }
    t.model = parseModelType(model);
    if (t.model == 0) {
      error = qv::format("Unsupported model=%s in tranche file %s", model, path.c_str());
      break;
    }
    if (!(t.targetTruthSensitivity >= 0 && t.targetTruthSensitivity <= 100)) {
      error = qv::format("Target false discovery rate(FDS) is unreasonable %f", t.targetTruthSensitivity);
      break;
    }
    t.name = name;
    out.push_back(std::move(t));
  }
  free(line);
  if (error.empty() && std::ferror(f)) error = "cannot read file " + path + ", " + std::strerror(errno);
  std::fclose(f);
  if (!error.empty()) throw std::invalid_argument(error);
  std::stable_sort(out.begin(), out.end(), [](const Tranche& a, const Tranche& b) {
    return a.targetTruthSensitivity < b.targetTruthSensitivity;
  });
  std::reverse(out.begin(), out.end());
  return out;
}
