#include "driver/options.h"

#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// A frame dimension: the whole text must be a base-10 integer from 1 to 32767.
bool ParseDimension(const char* text, int* value) {
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE || v < 1 || v > 32767) return false;
    *value = static_cast<int>(v);
    return true;
}

CommandLine Usage(std::string error = {}) {
    CommandLine line;
    line.action = CommandLine::Action::kUsage;
    line.error = std::move(error);
    return line;
}

// The long options; none yet beyond the end marker.
const option kOptions[] = {{nullptr, 0, nullptr, 0}};

}  // namespace

CommandLine ParseCommandLine(int argc, char** argv) {
    CommandLine line;
    Options& o = line.options;

    // Options stand before the positional arguments; the first argument that does not begin
    // with "--" is positional, whatever getopt would make of a single dash.
    optind = 1;
    opterr = 0;
    while (optind < argc && std::strncmp(argv[optind], "--", 2) == 0) {
        if (std::strcmp(argv[optind], "--") == 0) {
            ++optind;
            break;
        }
        const int c = getopt_long(argc, argv, "+", kOptions, nullptr);
        if (c == -1) break;
        return Usage(std::string("unknown option ") + argv[optind - 1]);
    }

    const int first = optind;
    const int count = argc - first;
    if (count < 4 || count > 5) return Usage();
    const char* names[] = {"width", "height"};
    int* dims[] = {&o.videoWidth, &o.videoHeight};
    for (int i = 0; i < 2; ++i) {
        const char* text = argv[first + i];
        if (!ParseDimension(text, dims[i])) {
            return Usage(std::string(names[i]) + " \"" + text +
                         "\" is not a number from 1 to 32767");
        }
    }
    o.directory = argv[first + 2];
    o.modeText = argv[first + 3];
    o.mode = StackModeFromText(o.modeText.c_str());
    o.outputs.ratio = count == 5 ? static_cast<float>(std::strtod(argv[first + 4], nullptr)) : 2.0f;
    return line;
}

void PrintUsage(const char* program) {
    std::printf("usage: %s <width> <height> <sers dir> <sl|sd|avr> [8bit conv ratio]\n", program);
    std::printf("example: %s 1024 1024 workdir sl\n", program);
}
