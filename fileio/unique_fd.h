// Owners of open files: a descriptor or a stream that is closed when its owner goes.
#ifndef SERFOLD_FILEIO_UNIQUE_FD_H
#define SERFOLD_FILEIO_UNIQUE_FD_H

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <utility>

// An open file descriptor, closed by the destructor (errors at that close are not seen:
// a file whose close matters is closed explicitly with Close).
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            Reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { Reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives up ownership without closing.
    int release() { return std::exchange(fd_, -1); }
    // Closes the descriptor; returns close's result (0, or -1 with errno set).
    int Close() {
        const int fd = std::exchange(fd_, -1);
        return fd >= 0 ? ::close(fd) : 0;
    }

private:
    void Reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_ = -1;
};

struct StreamCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
// A stdio stream, closed by the destructor.
using UniqueFile = std::unique_ptr<std::FILE, StreamCloser>;

#endif
