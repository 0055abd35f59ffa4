#include "driver/recording_list.h"

#include <glob.h>

#include <algorithm>

namespace {

// The directory as a glob pattern that matches only itself.
std::string GlobEscape(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '*' || c == '?' || c == '[') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

std::vector<std::string> ListRecordings(const std::string& dir) {
    std::vector<std::string> paths;
    glob_t found{};
    if (glob((GlobEscape(dir) + "/*.ser").c_str(), GLOB_NOSORT, nullptr, &found) == 0)
        paths.assign(found.gl_pathv, found.gl_pathv + found.gl_pathc);
    globfree(&found);
    std::sort(paths.begin(), paths.end());
    return paths;
}
