// The files a library keeps beside a file it updates, which are part of
// that file's state: sqlite's rollback journal, its write-ahead log and the
// log's shared-memory index. A database put back without them is ruined or
// silently undone: the next open rolls a journal the run left onto the
// earlier file, or replays a log the run wrote over it, and an earlier hot
// journal or log holds committed pages of the earlier database. So the
// keeps put them back with their file, whatever its name. A table of their
// own, not index_names': a good run never removes one (an earlier log's
// pages may not have reached the file yet), where an index its data
// outgrew goes.
#pragma once

#include <cstddef>

namespace side_files {

// Each side file is the file's name with one of these added.
inline constexpr const char* kSuffixes[] = {"-journal", "-wal", "-shm"};
inline constexpr size_t kCount = sizeof kSuffixes / sizeof *kSuffixes;

}  // namespace side_files
