// Where a recording's outputs go: beside it, or in the run's output directory, named after it.
#ifndef SERFOLD_OUTPUTS_OUTPUT_PATHS_H
#define SERFOLD_OUTPUTS_OUTPUT_PATHS_H

#include <string>

// Overwrites the last three characters of `path` with the three characters of `ext` and a
// terminator, in place, and returns `path`. `path` must hold at least three characters.
char* ChangeExt(const char* ext, char* path);

// The path of the recording's output with the three-character extension `ext`: the
// recording's path with its last three characters replaced (dir/night.ser gives
// dir/night.png), or, when `outputDir` is not empty, that file's name in `outputDir`
// (out/night.png). With a `suffix`, it stands between the name and the extension
// (dir/night_sl.png for "_sl"; the recording's own dot is kept only without one).
// `recording` holds at least three characters.
std::string OutputPath(const std::string& recording, const char* ext,
                       const std::string& outputDir = {}, const std::string& suffix = {});

#endif
