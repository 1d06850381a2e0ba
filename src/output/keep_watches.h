// The set-up records of a script's arguments that a program or a C library
// may change without a claim (keeps::watch): no keep, so none of the keeps'
// records nor their cap is spent on them, and a run with watches alone
// holds no signal at its end. A table of its own, filled at set-up and read
// without a lock by a put-back (after a crash too), which names each
// watched argument that changed without a claim.
#pragma once

#include <sys/types.h>

#include <string>

namespace keeps::watches {

// At set-up: the watch of entry `base` of the folder open as `folder`
// (`shown` as the user names it; `data`: the watch of the data file when
// this is one of its index names, else -1). Its number, or -1 (nothing
// recorded: no folder name, a name that is no file, the table full).
int add(int folder, const std::string& base, const std::string& shown, int data);

// The entry (`dev`, `ino` of its folder, `base`) was claimed: a change of it
// is the keeps' from now on; unclaimed() when that claim was undone. Called
// under the keeps' lock; the watches' own lock is taken after it.
void claimed(dev_t dev, ino_t ino, const std::string& base);
void unclaimed(dev_t dev, ino_t ino, const std::string& base);

// True once any watch is recorded.
bool any() noexcept;

// One line on standard error for each watched argument that changed during
// the run without a claim, with how to have it kept. Once per run; later
// calls say nothing. Async-signal-safe.
void say_changed() noexcept;

// Forgets every watch (tests), and allows say_changed() again.
void reset() noexcept;

}  // namespace keeps::watches
