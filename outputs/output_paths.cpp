#include "outputs/output_paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

char* ChangeExt(const char* ext, char* path) {
    std::memcpy(path + std::strlen(path) - 3, ext, 3);
    return path;
}

std::string OutputPath(const std::string& recording, const char* ext,
                       const std::string& outputDir) {
    std::string path = recording;
    ChangeExt(ext, &path[0]);
    if (outputDir.empty()) return path;
    const std::size_t slash = path.rfind('/');
    return outputDir + "/" + (slash == std::string::npos ? path : path.substr(slash + 1));
}

Status MakeDirectories(const std::string& dir) {
    for (std::size_t end = 1; end != std::string::npos;) {
        end = dir.find('/', end);
        const std::string part = dir.substr(0, end);
        if (end != std::string::npos) ++end;
        if (part.empty() || mkdir(part.c_str(), 0777) == 0 || errno == EEXIST) continue;
        return SystemFailure(StatusCode::kFailed, errno);
    }
    struct stat status;
    if (stat(dir.c_str(), &status) != 0) return SystemFailure(StatusCode::kFailed, errno);
    if (!S_ISDIR(status.st_mode)) return SystemFailure(StatusCode::kFailed, ENOTDIR);
    return Status();
}
