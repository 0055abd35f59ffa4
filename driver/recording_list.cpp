/*
 * Reads a directory once and sorts its visible entries into two groups: names that end in ".ser",
 * returned as full paths, and names that match only when case is ignored, which are counted and
 * represented by one example. Both groups go through the same suffix test.
 */
#include "driver/recording_list.h"

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>

namespace {

// Only the character from the name is lowered, so with ignoreCase the suffix itself must be in
// lower case: "a.SER" matches ".ser", but nothing would match ".SER".
bool EndsWith(const std::string& name, const char* suffix, bool ignoreCase) {
    const std::string s = suffix;
    if (name.size() < s.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = name[name.size() - s.size() + i];
        if (ignoreCase ? std::tolower(static_cast<unsigned char>(c)) != s[i] : c != s[i])
            return false;
    }
    return true;
}

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};

}  // namespace

bool IsRecordingName(const std::string& name) {
    return !name.empty() && name[0] != '.' && EndsWith(name, ".ser", false);
}

Status ListRecordings(const std::string& dir, RecordingList* list) {
    *list = RecordingList();
    std::unique_ptr<DIR, DirCloser> d(opendir(dir.c_str()));
    if (!d) return SystemFailure(StatusCode::kFailed, errno);
    std::vector<std::string> others;
    for (;;) {
        // readdir returns null both at the end and on an error; only errno tells them apart, so it
        // is cleared before each call.
        errno = 0;
        const dirent* entry = readdir(d.get());
        if (!entry) {
            if (errno != 0) return SystemFailure(StatusCode::kFailed, errno);
            break;
        }
        const std::string name = entry->d_name;
        // As the shell's *.ser: no hidden names, and the extension as typed.
        if (name.empty() || name[0] == '.') continue;
        if (EndsWith(name, ".ser", false))
            list->paths.push_back(dir + "/" + name);
        else if (EndsWith(name, ".ser", true))
            others.push_back(name);
    }
    // readdir promises no order, so sorting is what makes the result repeatable.
    std::sort(list->paths.begin(), list->paths.end());
    std::sort(others.begin(), others.end());
    list->otherCase = static_cast<int>(others.size());
    if (!others.empty()) list->otherCaseExample = others.front();
    return Status();
}
