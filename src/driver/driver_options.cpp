#include "driver/driver_options.h"

#include <atomic>

#include "driver/processors.h"

namespace {
std::atomic<int> g_progress{1};
}

DriverOptions::DriverOptions() { threadCount = default_thread_count(); }

// The resources whose classes live in other components are released by the
// run sequence in its tear-down order; only what is owned by value goes here.
DriverOptions::~DriverOptions() = default;

int progress_level() { return g_progress.load(std::memory_order_relaxed); }
void set_progress_level(int level) { g_progress.store(level, std::memory_order_relaxed); }
