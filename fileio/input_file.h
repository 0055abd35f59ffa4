// Opening the files that serfold reads (recordings, darks, hot-pixel lists, the night's
// state file, PNG files read back) so that no name can block the run.
//
// A FIFO or a device at a name where a file is expected could block the run in open or in
// read for good, or never end: each name is opened with O_NONBLOCK and looked at with fstat
// before a byte is read, and only a regular file is read (its descriptor then blocks again,
// which for a regular file changes nothing). These functions print nothing; failures come
// back as a Status whose message is the reason, for a line that names the file.
#ifndef SERFOLD_FILEIO_INPUT_FILE_H
#define SERFOLD_FILEIO_INPUT_FILE_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fileio/status.h"
#include "fileio/unique_fd.h"

// What a file of `mode` is, for the line that refuses it: "a regular file", "a directory",
// "a FIFO", "a socket", "a character device", "a block device" or "a file of another kind".
const char* FileKindName(mode_t mode);

// Opens the regular file at `path` for reading without blocking on it. `fd` then owns it
// and `bytes`, when given, receives its size. Fails with kFailed and "cannot open: <the
// system's reason>", or "not a regular file (a FIFO)" (or the kind FileKindName names),
// before any byte is read; `fd` is then left closed.
Status OpenRegularFile(const std::string& path, UniqueFd* fd, std::int64_t* bytes = nullptr);

// Reads exactly `size` bytes of `fd` from its current position into `data`. Fails with
// kFailed "cannot read: <the system's reason>", or "the file ended after N of its M bytes"
// when it is shorter (a file cut while it is read).
Status ReadExactly(int fd, void* data, std::size_t size);

// Reads the whole regular file at `path` (opened as OpenRegularFile does) into `bytes`.
// Fails as OpenRegularFile, with kFailed "larger than <maxBytes> bytes (<size>)" before
// anything is allocated when it holds more, "cannot hold its N bytes in memory" when they
// cannot be allocated, or as ReadExactly; `bytes` is then empty.
Status ReadRegularFile(const std::string& path, std::size_t maxBytes,
                       std::vector<unsigned char>* bytes);

#endif
