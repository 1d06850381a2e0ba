// The put-back of the keeps (kept_files.h): each claimed entry as it was
// before the run, from the records (keep_records.h) alone. Async-signal-safe
// throughout: a crash handler runs it as a stopped run's end does.
#pragma once

namespace keeps::back {

// Makes the calling thread the put-back's owner: false when a put-back has
// begun already (its owner, or a crash that took it over, does it all).
bool take_over() noexcept;

// Drives the put-back, on the owner's thread: the lent mode given back, the
// spare descriptors given up, then every record, last first, each marked
// done once it is (a crash during it takes over from there and does again
// the record it was at), then the watched arguments that changed without a
// claim. `crash`: the run ends by a crash, and one line says what was put
// back.
void put_back_every_record(bool crash) noexcept;

// put_back_every_record(true) from a fatal signal's handler, the process's
// other threads parked and its children ended: the handler's thread takes
// the put-back over from an owner stopped part-way (parked, or itself the
// thread that crashed), whose half-written line is dropped. Once per
// process.
void put_back_after_crash() noexcept;

// Allows a put-back again (tests).
void reset() noexcept;

}  // namespace keeps::back
