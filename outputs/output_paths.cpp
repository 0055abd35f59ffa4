#include "outputs/output_paths.h"

#include <cstring>

char* ChangeExt(const char* ext, char* path) {
    std::memcpy(path + std::strlen(path) - 3, ext, 3);
    return path;
}

std::string OutputPath(const std::string& recording, const char* ext) {
    std::string path = recording;
    ChangeExt(ext, &path[0]);
    return path;
}
