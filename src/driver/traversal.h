#pragma once

#include <vector>

class DriverOptions;
class Algo;

// Runs the sharded traversal over the reference (or the interval list) for
// the given algorithms: shards are cut, walked in parallel and merged back in
// order. Throws on failure.
void run_traversal(DriverOptions& opts, const std::vector<Algo*>& algos);
