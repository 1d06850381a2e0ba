// The release text printed by "--version", in the run header and in the
// headers of the files the algorithms write. Defined once, here.
#pragma once

#define QV_VERSION_TEXT "quorvane-genomics-201711.01"

namespace qv {
inline constexpr const char* kVersion = QV_VERSION_TEXT;
}
