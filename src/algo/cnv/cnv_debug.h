// The copy-number debug level: 0 at start, set once by the CNV algorithm's
// "debug" option before any work starts, and read by quality control, the
// segmentation and the CNV run; a non-zero level adds diagnostic output.
#pragma once

#include <cstdint>

extern int32_t tncnv_debug_level;
