// The training options of variant recalibration, carried whole into every
// mixture model. The defaults are those of the recalibration's options.
#pragma once

#include <cstdint>

struct TrainingParams {
  double shrinkage = 1.0;       // prior precision scale of the means
  double dirichlet = 0.001;     // Dirichlet prior of the mixture weights
  double prior_counts = 20.0;   // prior degrees of freedom
  double max_mq = 0.0;          // MQ cap; 0 means none
  int32_t max_gaussians = 8;    // components of the positive model
  int32_t max_neg_gaussians = 2;
  int32_t kmeans_iter = 100;
  int32_t max_iter = 150;
  int32_t restarts = 8;         // training starts per model, averaged
  int32_t min_iter = 2;
  int32_t min_training_variants = 1000;
  // Scoring a datum with missing annotations averages one evaluation of its
  // values as they stand with the exact expectation over each missing
  // annotation (mode 0: one after the other, the ones before it included;
  // other modes: all together), each expectation weighing as much as this
  // many evaluations. No values are drawn.
  int32_t iter_for_marginal = 20;
  int32_t iter_for_marginal_mode = 0;
  double std_thresh = 10.0;
  double prob_tol = 0.002;
  double min_accept_lod = -2000.0;
  double bad_lod_thresh = -5.0;
  int32_t consistent = 0;       // non-zero: score serially with the model's generator
  int32_t partsize = 131072;    // data per parallel chunk
  int32_t debug = 0;
};
