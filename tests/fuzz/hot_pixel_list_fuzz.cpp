// Fuzz target: a hot-pixel list (--hot-pixels=FILE), loaded by LoadHotPixelList as a run
// loads it, against a reading of the format written here from its description alone: the
// file split into lines at line feeds (a last line without one counts, an empty remainder
// does not); a line of only spaces, tabs and carriage returns is blank, one whose first other
// character is # a comment; every other line is split into words at white space (space, tab,
// carriage return, vertical tab, form feed) and must be two words, each an optional sign and
// digits whose value is 0 to 32767.
//
// What must hold: the list loads exactly when every line is blank, a comment or such a pair;
// then it holds the pairs in order; else the reason names the first line that is none.
#include <cstdint>
#include <string>
#include <vector>

#include "recording/calibration.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

bool WhiteSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// The value of a word of an optional sign and digits, from 0 to 32767; -1 for any other.
long Number(const std::string& word) {
    std::size_t at = word.size() > 0 && (word[0] == '+' || word[0] == '-') ? 1 : 0;
    if (at == word.size()) return -1;
    long value = 0;
    for (std::size_t i = at; i < word.size(); ++i) {
        if (word[i] < '0' || word[i] > '9') return -1;
        value = value * 10 + (word[i] - '0');
        if (value > 32767) return -1;
    }
    return word[0] == '-' && value != 0 ? -1 : value;
}

// The pairs of the list, or the number of the first line that is no pair (0 when none).
long Reference(const std::string& text, std::vector<PixelPosition>* pixels) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            if (start < text.size()) lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    for (std::size_t n = 0; n < lines.size(); ++n) {
        const std::string& line = lines[n];
        const std::size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#') continue;
        std::vector<std::string> words;
        std::string word;
        for (char c : line + ' ') {
            if (!WhiteSpace(c)) {
                word += c;
            } else if (!word.empty()) {
                words.push_back(word);
                word.clear();
            }
        }
        if (words.size() != 2 || Number(words[0]) < 0 || Number(words[1]) < 0)
            return static_cast<long>(n) + 1;
        pixels->push_back({static_cast<int>(Number(words[0])), static_cast<int>(Number(words[1]))});
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = FuzzScratchDir() + "/hot.txt";
    FuzzWriteFile(path, data, size);
    std::vector<PixelPosition> pixels = {{1, 2}};  // what an earlier call left
    const Status status = LoadHotPixelList(path, &pixels);
    std::vector<PixelPosition> expected;
    const long bad = Reference(std::string(data, data + size), &expected);
    if (bad != 0) {
        if (status.ok()) FuzzFail("a list with a line that is no pair was loaded");
        if (status.code() != StatusCode::kFailed ||
            status.message() != "line " + std::to_string(bad) +
                                    " is not a pair of whole numbers x y from 0 to 32767")
            FuzzFail("a refused list does not name its first bad line");
        if (!pixels.empty()) FuzzFail("a refused list left pixels");
        return 0;
    }
    if (!status.ok()) FuzzFail("a list of pairs, blank lines and comments was refused");
    if (pixels.size() != expected.size()) FuzzFail("the list holds another count of pixels");
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        if (pixels[i].x != expected[i].x || pixels[i].y != expected[i].y)
            FuzzFail("a pixel of the list is not its line's pair");
    }
    return 0;
}
