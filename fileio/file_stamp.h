// A file's size and modification time: what tells a later run that a file has changed.
#ifndef SERFOLD_FILEIO_FILE_STAMP_H
#define SERFOLD_FILEIO_FILE_STAMP_H

#include <cstdint>
#include <string>

struct FileStamp {
    bool exists = false;  // false when stat fails
    bool regular = false;
    std::int64_t bytes = 0;
    std::int64_t mtimeNs = 0;  // nanoseconds since the epoch

    bool operator==(const FileStamp& o) const {
        return exists == o.exists && regular == o.regular && bytes == o.bytes &&
               mtimeNs == o.mtimeNs;
    }
    bool operator!=(const FileStamp& o) const { return !(*this == o); }
};

// The stamp of the file at `path`, symbolic links followed (as a recording is opened).
FileStamp StampOf(const std::string& path);

// The stamp of the open file `fd`; not `exists` when fstat fails.
FileStamp StampOfOpenFile(int fd);

#endif
