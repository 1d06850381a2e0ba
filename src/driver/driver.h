// Entry point pieces shared by the command line and the run sequence.
#pragma once

#include <vector>

class Algo;
class DriverOptions;
class OptionSet;
struct DriverContext;

// One "--algo" segment: argv[begin] is the "--algo" word, end is exclusive.
struct Segment {
  int begin;
  int end;
};

// Usage on the error stream: the synopsis, the driver options (hidden ones
// left out), the help hint and every listed algorithm in name order.
void print_usage(const char* program, const OptionSet& options);

// argv[0] is the algorithm name. Null after writing "Unknown algo %s" for a
// name that is not registered; otherwise what the builder returns.
Algo* create_algo(DriverContext* context, int argc, char** argv);

// The run sequence after the "cmdline: " line: set-up, run header, the
// initialisation, traversal and finishing phases, tear-down and the
// end-of-run statistics. Returns 0 after a complete run, or the first
// algorithm outcome status (a run that found no usable data); every failure ends
// the process with its status (1 set-up, 255 a failing task).
int run_driver(DriverOptions& opts, int argc, char** argv, const std::vector<Segment>& segments);
