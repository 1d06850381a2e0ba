// Summaries of Markov-chain samples: the mode of a Gaussian kernel density
// estimate, the narrowest window holding a share of the sorted samples, and
// nine percentiles.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

struct PosteriorSummary {
  double mode = 0;
  double lower = 0;
  double upper = 0;
  // 10th, 20th, ..., 90th percentiles.
  std::array<double, 9> percentiles{};
};

// NaN when any sample is NaN; one sample is its own mode.
double posteriorMode(const std::vector<double>& samples);
// Credible level 1 - alpha. Throws std::invalid_argument for an empty list
// or an alpha outside (0, 1).
PosteriorSummary posteriorSummary(const std::vector<double>& samples, double alpha = 0.05);
// Throws std::invalid_argument for an empty list.
std::array<double, 9> deciles(const std::vector<double>& samples);
// The j-th entries of every recorded per-sweep list, one summary per column
// (ncol of them).
std::vector<PosteriorSummary> columnSummaries(const std::vector<std::vector<double>>& sweeps, size_t ncol,
                                              double alpha);
