// Writing an output file so that a failure never leaves a partial or destroyed one.
//
// One policy for every output of the tool. When the final name is new, or names a plain
// file of ours (a regular file owned by this user, linked only there, that we may write),
// the bytes go to a new temporary file beside it, ".serfold-" and six characters (a short
// name that stays within the name limit whatever the final name), created with the
// permissions of the file it replaces or, for a new one, those the umask allows. Commit
// forces the temporary to the disk and renames it over the final name, so a write that
// fails half-way, a full disk or a process killed meanwhile leaves any earlier file intact
// and never a truncated one under the final name; every failure seen here removes the
// temporary. Anything else at the final name (a device such as /dev/full, a FIFO, a
// symbolic link, a directory, another owner's file or one with several links), and a name
// beside which no file may be created, is opened and written in place, exactly as a plain
// rewrite would be; a temporary that cannot be created for want of room or inodes is a
// failure instead, since a rewrite in place would truncate the earlier file first and then
// most likely fail on the same full file system. Nothing is ever opened in a way that can
// block: a FIFO at the final name is opened without waiting for a reader (one without a
// reader is a failure, "a FIFO that no process reads"), and a file that is only ever replaced
// (SpecialFiles::kRefuse, such as the night's state file, which serfold reads back) refuses
// a FIFO, a device or a directory at its name instead of writing into it.
#ifndef SERFOLD_FILEIO_ATOMIC_FILE_H
#define SERFOLD_FILEIO_ATOMIC_FILE_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "fileio/status.h"
#include "fileio/temporary_files.h"
#include "fileio/unique_fd.h"

// What Open does when the final name is something other than a regular file (a FIFO, a
// device, a socket, a directory; symbolic links followed).
enum class SpecialFiles {
    kWriteInPlace,  // opened and written in place, as a plain rewrite would (every output)
    kRefuse,        // refused with kWriteError "not a regular file (a FIFO)": a file that
                    // serfold reads back, which must be one that it wrote itself
};

class AtomicFile {
public:
    // `temporaries`, when given, lists the temporary while it exists (temporary_files.h).
    explicit AtomicFile(TemporaryFiles* temporaries = nullptr,
                        SpecialFiles special = SpecialFiles::kWriteInPlace)
        : temporaries_(temporaries), special_(special) {}
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;
    // Discards an uncommitted file: its temporary is removed.
    ~AtomicFile();

    // Opens `path` for writing under the policy above. A failure is kWriteError with the
    // system's reason, or the refusal of a special file; nothing was created then.
    Status Open(const std::string& path);

    // Writes all `size` bytes; kWriteError with the system's reason when they cannot be.
    Status Write(const void* data, std::size_t size);

    // Forces a temporary to the disk, so that Commit has only the rename left to do and an
    // output can be made durable while others are still being written. Nothing for a file
    // written in place. kWriteError with the system's reason on failure, after which the
    // temporary is removed.
    Status Sync();

    // Completes the file: a temporary is forced to the disk (unless Sync did), closed and
    // renamed over the final name; a file written in place is closed. kWriteError with the
    // system's reason on failure, after which a temporary is removed.
    Status Commit();

    // True when the bytes go to a temporary that Commit renames.
    bool replacing() const { return !temporary_.empty(); }

private:
    void Discard();
    void Unlist();
    TemporaryFiles* temporaries_;
    SpecialFiles special_;
    std::string path_;
    std::string temporary_;
    UniqueFd fd_;
    bool synced_ = false;
};

// Makes `path` hold exactly the `size` bytes at `data`, under the policy above.
Status WriteFileAtomically(const std::string& path, const void* data, std::size_t size,
                           TemporaryFiles* temporaries = nullptr,
                           SpecialFiles special = SpecialFiles::kWriteInPlace);

// True when the file system that holds the directory of `path` has at least `bytes` free for
// this user; false when it has not or cannot say. Writers use it to tell whether files may
// take their room in any order: on a disk that is nearly full the order decides which of
// them fails.
bool HasRoomFor(const std::string& path, std::uint64_t bytes);

#endif
