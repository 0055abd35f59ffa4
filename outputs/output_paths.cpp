/*
 * Derives an output's path from the recording's by editing text alone, settling the name first and
 * the directory last.
 */
#include "outputs/output_paths.h"

#include <cstring>

#include "fileio/file_names.h"

char* ChangeExt(const char* ext, char* path) {
    std::memcpy(path + std::strlen(path) - 3, ext, 3);
    return path;
}

std::string OutputPath(const std::string& recording, const char* ext, const std::string& outputDir,
                       const std::string& suffix) {
    std::string path = recording;
    ChangeExt(ext, &path[0]);
    if (!suffix.empty()) {
        std::string stem = recording.substr(0, recording.size() - 3);
        // Cutting "ser" from night.ser leaves "night.", whose dot would otherwise end up before
        // the suffix, as in night._sl.png.
        if (!stem.empty() && stem.back() == '.') stem.pop_back();
        path = stem + suffix + "." + std::string(ext, 3);
    }
    if (outputDir.empty()) return path;
    return outputDir + "/" + FileName(path);
}
