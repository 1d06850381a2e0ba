// The allocator settings of the driver and of the benchmarks that time its
// kernels.
#pragma once

// Keeps freed memory in the allocator for reuse: the default settings hand
// a heap's free top back to the system past 128 KB and map large blocks
// fresh, so every region's graphs and matrices fault their pages in again,
// which on virtual machines costs more than the work itself. Raises the
// trim threshold to 64 MB per arena and maps only blocks of 32 MB or more
// (the largest threshold glibc would adapt to by itself).
// The environment variable QUORVANE_MALLOC_TUNING=0 turns this off.
// Call once, before the worker threads start.
void tune_malloc();
