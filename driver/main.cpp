// serfold: stacks every SER recording of a directory.
//
//   serfold <width> <height> <sers dir> <sl|sd|avr> [8bit conv ratio]
//
// Each *.ser file of the directory is processed in byte order of its path: its frames are
// folded into one 16-bit stack by per-sample maximum (sl), minimum (sd) or running average
// (any other mode). The run video "<dir>/out_<mode>.mp4" collects one frame per recording.
// Exit status 0 when every recording was processed, 1 otherwise.
#include <dirent.h>
#include <glob.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "imagelib/imagelib.h"
#include "recording/progress.h"
#include "recording/run_state.h"
#include "recording/ser_reader.h"

namespace {

[[noreturn]] void Usage(const char* program) {
    std::printf("usage: %s <width> <height> <sers dir> <sl|sd|avr> [8bit conv ratio]\n", program);
    std::printf("example: %s 1024 1024 workdir sl\n", program);
    std::exit(1);
}

// A frame dimension: the whole text must be a base-10 integer from 1 to 32767.
bool ParseDimension(const char* text, short* value) {
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE || v < 1 || v > 32767) return false;
    *value = static_cast<short>(v);
    return true;
}

// The directory as a glob pattern that matches only itself.
std::string GlobEscape(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '*' || c == '?' || c == '[') out += '\\';
        out += c;
    }
    return out;
}

// The *.ser files of dir, sorted by the bytes of their paths (glob's own order follows the
// collation of the locale, which a library may change).
std::vector<std::string> ListRecordings(const std::string& dir) {
    std::vector<std::string> paths;
    glob_t found{};
    if (glob((GlobEscape(dir) + "/*.ser").c_str(), GLOB_NOSORT, nullptr, &found) == 0) {
        paths.assign(found.gl_pathv, found.gl_pathv + found.gl_pathc);
    }
    globfree(&found);
    std::sort(paths.begin(), paths.end());
    return paths;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5 || argc > 6) Usage(argv[0]);

    short width = 0;
    short height = 0;
    const char* names[] = {"width", "height"};
    short* dims[] = {&width, &height};
    for (int i = 0; i < 2; ++i) {
        if (!ParseDimension(argv[1 + i], dims[i])) {
            std::fprintf(stderr, "serfold: %s \"%s\" is not a number from 1 to 32767\n", names[i],
                         argv[1 + i]);
            Usage(argv[0]);
        }
    }

    const std::string dir = argv[3];
    const std::string mode = argv[4];
    if (mode == "sl") {
        StackImage = SLImage;
        InitVal = 0;
    } else if (mode == "sd") {
        StackImage = SDImage;
        InitVal = 0xFFFF;
    } else {
        StackImage = AvrImage;
        InitVal = 0;
        std::puts("avr select");
    }
    const float ratio = argc == 6 ? static_cast<float>(std::strtod(argv[5], nullptr)) : 2.0f;

    DIR* listing = opendir(dir.c_str());
    if (!listing) {
        std::fprintf(stderr, "serfold: %s: cannot list directory: %s\n", dir.c_str(),
                     std::strerror(errno));
        return 1;
    }
    closedir(listing);

    const std::string video = dir + "/out_" + mode + ".mp4";
    VideoFrameSize = cv::Size(width, height);
    if (!writer.open(video, cv::VideoWriter::fourcc('m', 'p', '4', 'v'), 30.0, VideoFrameSize,
                     true)) {
        std::fprintf(stderr, "serfold: %s: cannot open the run video; it gets no frames\n",
                     video.c_str());
    }

    if (!GrowRunBuffers(static_cast<std::size_t>(width) * static_cast<std::size_t>(height))) {
        std::perror("malloc error");
        std::exit(1);
    }

    int status = 0;
    const std::vector<std::string> recordings = ListRecordings(dir);
    for (std::size_t i = 0; i < recordings.size(); ++i) {
        ProgressSetRecording(static_cast<int>(i + 1), static_cast<int>(recordings.size()));
        if (readSer(recordings[i].c_str(), ratio) != 0) status = 1;
    }

    writer.release();
    FreeRunBuffers();
    return status;
}
