/*
 * Fills a uniquely named temporary file and renames it over the target. Each step runs only while
 * those before it succeeded, and a failure after the temporary is created unlinks it.
 */
#include "recording/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

mode_t NewFileMode() {
    // umask can only be read by setting it, so it is put back at once. A mask of 022 gives mode
    // 0644.
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

bool WriteAll(int fd, const unsigned char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // write may take fewer bytes than asked; the loop goes on with the rest.
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

bool ReplaceFile(const std::string& path, const void* data, std::size_t size, std::string* reason) {
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    // A fixed short name keeps the temporary within the name limit whatever the final name.
    std::string temp = dir + (dir.back() == '/' ? "" : "/") + ".serfold-XXXXXX";
    std::vector<char> name(temp.begin(), temp.end());
    name.push_back('\0');
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        *reason = std::strerror(errno);
        return false;
    }
    temp = name.data();
    bool done = fchmod(fd, NewFileMode()) == 0 &&
                WriteAll(fd, static_cast<const unsigned char*>(data), size);
    // close and unlink can change errno, so the first failure's value is kept for the reason.
    int saved = errno;
    if (close(fd) != 0 && done) {
        done = false;
        saved = errno;
    }
    if (done && std::rename(temp.c_str(), path.c_str()) != 0) {
        done = false;
        saved = errno;
    }
    if (!done) {
        unlink(temp.c_str());
        *reason = std::strerror(saved);
    }
    return done;
}
