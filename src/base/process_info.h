// What a run reports of the process and the machine it runs on: the
// machine description that heads every run's log, memory and wall-time
// readings, and the one-time set-up of zlib before threads exist.
#pragma once

// "os version: ...", "cpu vendor: ..." and the processor signature, feature,
// extended, amd-bits and brand lines; built on the first call (which must
// come before other threads may call it) and kept.
const char* system_description();

// Peak resident set size of the process in bytes.
long peak_rss();
// Current resident set size in bytes; 0 when it cannot be read.
long current_rss();
// Wall clock, seconds since the epoch with microsecond resolution.
double wall_seconds();

// Opens and at once closes one deflate stream so zlib's lazy set-up happens
// on the driver thread before any pool thread exists.
void prime_zlib();
