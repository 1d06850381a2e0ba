// The set-up of every signal a run handles, the driver's first step, before
// any thread exists: the crash signals' handler (crash_handler.h), the park
// signal's (thread_park.h), SIGPIPE and SIGXFSZ ignored for the whole
// process (a closed stream or the file-size limit is then a write failure
// the writer reports, with the output's name), and the stop thread
// (stop_thread.h), which takes or is handed every other signal that ends a
// run. Once per process; later calls do nothing.
#pragma once

void set_up_signals();
