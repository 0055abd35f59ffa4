// Replacing an output file without ever leaving a partial one.
//
// The bytes go to a new temporary file in the same directory, which is renamed over the
// final name only once every byte has been written and the file closed. A write that fails
// half-way, or a process killed during it, leaves any earlier file of that name intact and
// no truncated output; the temporary file is removed on every failure seen here.
#ifndef SERFOLD_RECORDING_REPLACE_FILE_H
#define SERFOLD_RECORDING_REPLACE_FILE_H

#include <cstddef>
#include <string>

// Makes `path` hold exactly the `size` bytes at `data`, created with the permissions that
// the process's umask allows a new file. Returns false with the system's reason in `reason`
// when the file cannot be written; `path` is then as it was.
bool ReplaceFile(const std::string& path, const void* data, std::size_t size, std::string* reason);

#endif
