// The threads that may be running a script's code: the driver's threads
// while they call into a script, and the threads a script starts, for
// their whole life. A failed or stopped run stops them where they are
// before it puts the script's arguments back: taking the interpreter lock
// for good stops those that run Python code, but one inside C code that
// let the lock go (a sqlite call, a compression) would go on writing the
// file just put back.
#pragma once

namespace pyscript {

// The calling thread counts as running a script's code while this lives
// (nested ones too).
class RunningScript {
 public:
  RunningScript() noexcept;
  ~RunningScript();
  RunningScript(const RunningScript&) = delete;
  RunningScript& operator=(const RunningScript&) = delete;

 private:
  bool entered_;
};

// Parks every thread that counts as running a script's code but the
// caller (park::these), and, when the caller holds the interpreter lock
// (`lockHeld`; else the thread that ended the scripts keeps it for good),
// every thread a script started; those not parked within two seconds are
// named in one line.
void stopRunningScripts(bool lockHeld) noexcept;

}  // namespace pyscript
