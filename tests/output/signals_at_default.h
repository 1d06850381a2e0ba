// The run's signal set-up for a death test, with the stop signals at their
// defaults first: a test binary started with SIGINT or SIGQUIT ignored (a
// background job of a non-interactive shell), or under nohup, would keep
// ignoring them, as the run leaves an ignored signal alone, and a test
// that waits for its stop would wait for good.
#pragma once

#include <signal.h>

#include "output/signal_setup.h"

inline void set_up_with_stops_at_default() {
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) signal(sig, SIG_DFL);
  set_up_signals();
}
