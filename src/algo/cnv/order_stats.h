// Medians and percentiles by randomised selection (expected linear time, no
// sorting), and the sample standard deviation.
//
// The pivots come from a generator private to each call, so concurrent calls
// never share state and the result never depends on the draws (the selected
// value is the same whatever the pivots). Any NaN among the values makes a
// median or percentile NaN. An empty range raises std::invalid_argument
// "Failed to perform array partition.".
#pragma once

#include <vector>

class LcgRandom;

// inPlace false works on a copy; true reorders `values`.
double median(double* values, int n, bool inPlace);
// p in percent; linear interpolation between 1-based ranks floor((n+1)p/100)
// and the next one, clamped to the extremes.
double percentile(double* values, int n, bool inPlace, double p);
double medianOfCopy(const double* values, int n);
double vectorMedian(const std::vector<double>& v, int n);
double vectorPercentile(const std::vector<double>& v, int n, double p);
// Sample standard deviation (n - 1 in the denominator): one value gives NaN.
double standardDeviation(const double* values, int n);

// The value that would stand at index k if values[lo, end) were sorted;
// reorders that range (values before k end up <= it, after k >= it).
double selectKth(double* values, int lo, int end, int k, LcgRandom& rng);
double selectKth(double* values, int lo, int end, int k);
// Partitions values[lo..hi] (both ends included) around values[pivotIndex];
// returns the pivot's final index.
int partitionArray(double* values, int lo, int hi, int pivotIndex);
