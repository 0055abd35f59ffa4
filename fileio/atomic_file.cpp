#include "fileio/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "fileio/input_file.h"

namespace {

// The permissions that a new file gets from open with 0666 under the process's umask.
mode_t NewFileMode() {
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

// The refusal of a special file at a name that is only ever replaced.
Status RefusedSpecial(const struct stat& status) {
    return Status(StatusCode::kWriteError,
                  std::string("not a regular file (") + FileKindName(status.st_mode) + ")");
}

}  // namespace

AtomicFile::~AtomicFile() {
    Discard();
}

void AtomicFile::Unlist() {
    if (temporaries_ && !temporary_.empty()) temporaries_->Forget(temporary_);
    temporary_.clear();
}

void AtomicFile::Discard() {
    fd_.Close();
    if (!temporary_.empty()) unlink(temporary_.c_str());
    Unlist();
}

Status AtomicFile::Open(const std::string& path) {
    Discard();
    path_ = path;
    synced_ = false;
    struct stat status;
    bool existing = false;
    bool byRename = false;
    if (special_ == SpecialFiles::kRefuse && !path.empty()) {
        // Looked at before anything is opened: opening a device can have effects of its own.
        struct stat target;
        if (stat(path.c_str(), &target) == 0 && !S_ISREG(target.st_mode))
            return RefusedSpecial(target);
    }
    if (!path.empty()) {
        if (lstat(path.c_str(), &status) == 0) {
            existing = true;
            byRename = S_ISREG(status.st_mode) && status.st_nlink == 1 &&
                       status.st_uid == geteuid() && (status.st_mode & S_IWUSR) != 0;
        } else {
            byRename = errno == ENOENT;
        }
    }
    if (byRename) {
        // A fixed short name keeps the temporary within the name limit whatever the final
        // name.
        const std::size_t slash = path.rfind('/');
        std::string name =
            (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) +
            ".serfold-XXXXXX";
        const int fd =
            temporaries_ ? temporaries_->Create(&name) : mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0) {
            fd_ = UniqueFd(fd);
            temporary_ = std::move(name);
            // A replacement keeps the permissions of the file it replaces, as a rewrite would.
            if (fchmod(fd, existing ? status.st_mode & 07777 : NewFileMode()) == 0) return Status();
            const int saved = errno;
            Discard();
            return SystemFailure(StatusCode::kWriteError, saved);
        }
        if (errno == ENOSPC || errno == EDQUOT)
            return SystemFailure(StatusCode::kWriteError, errno);
    }
    // Without blocking: a FIFO with no reader fails at once (ENXIO) instead of waiting for
    // one. What was opened then blocks again, so that its writes are those of a plain rewrite.
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666));
    if (!fd) {
        const int error = errno;
        struct stat fifo;
        if (error == ENXIO && stat(path.c_str(), &fifo) == 0 && S_ISFIFO(fifo.st_mode))
            return Status(StatusCode::kWriteError, "a FIFO that no process reads");
        return SystemFailure(StatusCode::kWriteError, error);
    }
    struct stat opened;
    if (fstat(fd.get(), &opened) != 0) return SystemFailure(StatusCode::kWriteError, errno);
    // The name may have changed since it was looked at.
    if (special_ == SpecialFiles::kRefuse && !S_ISREG(opened.st_mode))
        return RefusedSpecial(opened);
    const int flags = fcntl(fd.get(), F_GETFL);
    if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return SystemFailure(StatusCode::kWriteError, errno);
    fd_ = std::move(fd);
    return Status();
}

Status AtomicFile::Write(const void* data, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const ssize_t n = write(fd_.get(), p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int saved = errno;
            Discard();
            return SystemFailure(StatusCode::kWriteError, saved);
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return Status();
}

Status AtomicFile::Sync() {
    if (temporary_.empty() || synced_) return Status();
    if (fsync(fd_.get()) != 0) {
        const int saved = errno;
        Discard();
        return SystemFailure(StatusCode::kWriteError, saved);
    }
    synced_ = true;
    return Status();
}

Status AtomicFile::Commit() {
    if (temporary_.empty()) {
        if (fd_.Close() != 0) return SystemFailure(StatusCode::kWriteError, errno);
        return Status();
    }
    // The data reaches the disk before the name does, so that a crash cannot leave the new
    // name over a file whose contents were never written.
    if ((!synced_ && fsync(fd_.get()) != 0) || fd_.Close() != 0 ||
        std::rename(temporary_.c_str(), path_.c_str()) != 0) {
        const int saved = errno;
        Discard();
        return SystemFailure(StatusCode::kWriteError, saved);
    }
    Unlist();
    return Status();
}

Status WriteFileAtomically(const std::string& path, const void* data, std::size_t size,
                           TemporaryFiles* temporaries, SpecialFiles special) {
    AtomicFile file(temporaries, special);
    Status status = file.Open(path);
    if (status.ok()) status = file.Write(data, size);
    if (status.ok()) status = file.Commit();
    return status;
}

bool HasRoomFor(const std::string& path, std::uint64_t bytes) {
    const std::string::size_type slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "."
                                  : slash == 0               ? "/"
                                                             : path.substr(0, slash);
    struct statvfs room;
    if (statvfs(directory.c_str(), &room) != 0) return false;
    const std::uint64_t unit = room.f_frsize != 0 ? room.f_frsize : room.f_bsize;
    return room.f_bavail >= bytes / unit + 1;
}
