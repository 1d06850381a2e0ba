#include "output/signal_setup.h"

#include "base/signal_table.h"
#include "output/crash_handler.h"
#include "output/stop_thread.h"
#include "output/thread_park.h"

namespace {

void set_up_once() {
  install_crash_handlers();
  // A park signal no park sent is handed on as a stop: the stop thread's
  // own function, which the park never calls otherwise.
  park::install(stops::hand_on);
  // A write past the file-size limit then fails with EFBIG, and a write to a
  // stream whose reader has gone (`| head`, a pager quit early) with EPIPE:
  // the writer reports either with the output's name and the run ends as any
  // failed run does, instead of being killed silently with its part files
  // and temporaries left behind. A network connection's EPIPE is its own
  // error the same way. Sent by another process, either is ignored, as
  // python3 ignores them.
  sigtable::each(sigtable::Ending::kIgnored, [](int sig) { sigtable::set_handler(sig, SIG_IGN, 0, nullptr); });
  start_stop_thread();
}

}  // namespace

void set_up_signals() {
  static const bool done = (set_up_once(), true);
  (void)done;
}
