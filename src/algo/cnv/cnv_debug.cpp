/*
 * Defines the shared diagnostic level, starting with extra output off.
 */
#include "algo/cnv/cnv_debug.h"

int32_t tncnv_debug_level = 0;
