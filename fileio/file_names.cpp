/*
 * Takes paths apart at their slashes, and creates a directory from its outermost parent inwards,
 * since mkdir needs the parent to exist.
 */
#include "fileio/file_names.h"

#include <sys/stat.h>

#include <cerrno>

std::string FileName(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

Status MakeDirectories(const std::string& dir) {
    // Starting at 1 steps over a leading slash: "/a/b" gives "/a", then "/a/b".
    for (std::size_t end = 1; end != std::string::npos;) {
        end = dir.find('/', end);
        const std::string part = dir.substr(0, end);
        if (end != std::string::npos) ++end;
        if (part.empty() || mkdir(part.c_str(), 0777) == 0 || errno == EEXIST) continue;
        return SystemFailure(StatusCode::kFailed, errno);
    }
    // EEXIST also comes from a plain file, so the result is checked here.
    struct stat status;
    if (stat(dir.c_str(), &status) != 0) return SystemFailure(StatusCode::kFailed, errno);
    if (!S_ISDIR(status.st_mode)) return SystemFailure(StatusCode::kFailed, ENOTDIR);
    return Status();
}
