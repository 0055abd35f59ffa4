/*
 * Turns stat results into stamps, by path or by descriptor, through one conversion, so that both
 * ways give equal stamps for an unchanged file.
 */
#include "fileio/file_stamp.h"

#include <sys/stat.h>

namespace {

FileStamp FromStat(const struct stat& st) {
    FileStamp stamp;
    stamp.exists = true;
    stamp.regular = S_ISREG(st.st_mode);
    stamp.bytes = static_cast<std::int64_t>(st.st_size);
    // 2 s and 5 ns give 2000000005.
    stamp.mtimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return stamp;
}

}  // namespace

FileStamp StampOf(const std::string& path) {
    struct stat st;
    // Two missing files compare equal.
    if (stat(path.c_str(), &st) != 0) return FileStamp();
    return FromStat(st);
}

FileStamp StampOfOpenFile(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return FileStamp();
    return FromStat(st);
}
