#include "driver/options.h"

#include <getopt.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "serfold/version.h"

namespace {

// One long option: its name, whether it takes a value, the value's name in the help text
// (empty for none) and its help line.
struct OptionEntry {
    const char* name;
    int hasArg;
    const char* value;
    const char* help;
};

const OptionEntry kOptionTable[] = {
    {"help", no_argument, "", "print this help and exit"},
    {"version", no_argument, "", "print the version and exit"},
    {"no-preview", no_argument, "", "show no preview window, even where a display exists"},
    {"threads", required_argument, "N", "use N threads (default: the OpenMP runtime's)"},
    {"output-dir", required_argument, "DIR",
     "write the PNG and FITS files and the run video to DIR (created if missing)"},
    {"fits", required_argument, "LAYOUT",
     "legacy (default: the tool's own layout, values of 32768 and more read as negative by "
     "other FITS readers) or standard (unsigned 16-bit, BZERO 32768, with the observer's "
     "cards)"},
    {"keep-going", no_argument, "",
     "skip a recording that is cut short instead of ending the run; status 1 at the end"},
    {"quiet", no_argument, "", "print no warnings on standard error"},
    {"watch", no_argument, "",
     "process the recordings present, then each new one once it is complete, until a signal, "
     "--idle or --until ends the watch (implies --resume)"},
    {"settle", required_argument, "SECONDS",
     "with --watch: a recording is complete once it has not changed for SECONDS (0.1 or "
     "more, default 5) and holds all its frames"},
    {"idle", required_argument, "SECONDS",
     "with --watch: end the watch after SECONDS without a new recording"},
    {"until", required_argument, "HH:MM",
     "with --watch: end the watch at the next HH:MM, local time"},
    {"resume", no_argument, "",
     "do not stack again a recording whose PNG and FITS files are newer than it; its PNG "
     "becomes its video frame"},
    {"night-stack", no_argument, "",
     "fold the stacks of all recordings with the mode into night_MODE.png and night_MODE.fts"},
    {"keogram", no_argument, "",
     "write keogram_MODE.png: the middle column of each recording's colour image, in order"},
    {"report", no_argument, "",
     "write night.html, a page of the night: its recordings with thumbnails, the night "
     "stack, the keogram and each frame's mean level (rewritten after each with --watch)"},
    {"bayer", required_argument, "PATTERN",
     "the sensor's colour mosaic: RGGB, GRBG, GBRG, BGGR, mono (no white balance, grey "
     "images), or auto (from each recording's ColorID: 0 mono, 8 RGGB, 9 GRBG, 10 GBRG, "
     "11 BGGR); default: RGGB whatever the header says"},
    {"dark", required_argument, "FILE",
     "subtract a master dark (a 16-bit FITS file, or a SER recording whose frames are "
     "averaged) from every frame before it is stacked, clamped at 0"},
    {"hot-pixels", required_argument, "SOURCE",
     "auto or FILE: mend hot pixels in the stack with the median of their eight nearest "
     "samples of the same colour; auto finds them in the dark (or the minimum of the frames) "
     "above its median + 10 MADs and 5% of full scale, FILE lists them as \"x y\" lines"},
    {"reject", required_argument, "sigma[:K]",
     "average mode: a two-pass kappa-sigma clip; each sample averages only the values within "
     "K standard deviations of its mean (K 3 by default, up to three decimals)"},
    {"max-mean", required_argument, "ADU", "leave out frames whose mean sample value exceeds ADU"},
    {"reject-bright", required_argument, "F",
     "leave out frames whose mean exceeds F times the median of the recording's frame means"},
    {"frame-stats", required_argument, "FILE",
     "write each frame's mean, minimum, maximum, time and use to FILE (CSV)"},
};
constexpr int kOptionCount = sizeof kOptionTable / sizeof kOptionTable[0];

// `text` with each control character written as an escape (\n, \r, \t or \xHH), so that a
// line that quotes an argument stays one line whatever the argument holds.
std::string OneLine(const std::string& text) {
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7f) {
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02x", byte);
            out += escape;
        }
    }
    return out;
}

CommandLine Usage(const std::string& error = {}) {
    CommandLine line;
    line.action = CommandLine::Action::kUsage;
    line.error = OneLine(error);
    return line;
}

// A finite decimal number from `low` up with nothing after it.
bool ParseReal(const char* text, double low, double* value) {
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || errno == ERANGE || !std::isfinite(v) || v < low)
        return false;
    *value = v;
    return true;
}

// K of --reject=sigma:K, a positive decimal number with at most three decimals and at most
// 100, as the exact fraction that the clip's test takes.
bool ParseKappa(const char* text, Kappa* kappa) {
    std::uint32_t whole = 0;
    std::uint32_t thousandths = 0;
    const char* p = text;
    if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
        whole = whole * 10 + static_cast<std::uint32_t>(*p - '0');
        if (whole > 100) return false;
    }
    if (*p == '.') {
        ++p;
        int digits = 0;
        for (; std::isdigit(static_cast<unsigned char>(*p)); ++p, ++digits) {
            if (digits == 3) return false;
            thousandths += static_cast<std::uint32_t>(*p - '0') * (digits == 0   ? 100
                                                                   : digits == 1 ? 10
                                                                                 : 1);
        }
        if (digits == 0) return false;
    }
    const std::uint32_t numerator = whole * 1000 + thousandths;
    if (*p != '\0' || numerator == 0 || numerator > 100000) return false;
    kappa->numerator = numerator;
    kappa->denominator = 1000;
    return true;
}

bool ParseBayer(const char* text, QualityOptions* q) {
    std::string name(text);
    for (char& c : name)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const BayerPattern patterns[] = {BayerPattern::kRGGB, BayerPattern::kGRBG, BayerPattern::kGBRG,
                                     BayerPattern::kBGGR, BayerPattern::kMono};
    if (name == "AUTO") {
        q->bayer = BayerChoice::kAuto;
        return true;
    }
    for (BayerPattern p : patterns) {
        if (name == BayerPatternName(p)) {
            q->bayer = BayerChoice::kGiven;
            q->pattern = p;
            return true;
        }
    }
    return false;
}

// A whole base-10 integer from `low` to `high`.
bool ParseInteger(const char* text, long low, long high, long* value) {
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE || v < low || v > high) return false;
    *value = v;
    return true;
}

// A number of seconds from 0 to a week, decimals allowed.
bool ParseSeconds(const char* text, double* seconds) {
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || errno == ERANGE || !(v >= 0 && v <= 7 * 86400.0))
        return false;
    *seconds = v;
    return true;
}

// A local time of day "H:MM" or "HH:MM" as minutes after midnight.
bool ParseTimeOfDay(const char* text, int* minutes) {
    const std::size_t n = std::strlen(text);
    if (n < 4 || n > 5 || text[n - 3] != ':') return false;
    for (std::size_t i = 0; i < n; ++i) {
        if (i != n - 3 && !std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    const int hour = std::atoi(text);
    const int minute = std::atoi(text + n - 2);
    if (hour > 23 || minute > 59) return false;
    *minutes = hour * 60 + minute;
    return true;
}

// Applies option `name` with `value` (null for none) to `o`; returns the error, or "".
std::string ApplyOption(const std::string& name, const char* value, CommandLine* line) {
    Options& o = line->options;
    long number = 0;
    if (name == "help") {
        line->action = CommandLine::Action::kHelp;
    } else if (name == "version") {
        line->action = CommandLine::Action::kVersion;
    } else if (name == "no-preview") {
        o.outputs.preview = false;
    } else if (name == "threads") {
        if (!ParseInteger(value, 1, 4096, &number))
            return std::string("--threads: \"") + value + "\" is not a number from 1 to 4096";
        o.threads = static_cast<int>(number);
    } else if (name == "output-dir") {
        if (!*value) return "--output-dir: the directory's name is empty";
        o.outputs.outputDir = value;
    } else if (name == "fits") {
        if (std::strcmp(value, "legacy") == 0)
            o.outputs.fits = FitsLayout::kLegacy;
        else if (std::strcmp(value, "standard") == 0)
            o.outputs.fits = FitsLayout::kStandard;
        else
            return std::string("--fits: \"") + value + "\" is neither legacy nor standard";
    } else if (name == "keep-going") {
        o.keepGoing = true;
    } else if (name == "quiet") {
        o.quiet = true;
    } else if (name == "watch") {
        o.watch = true;
    } else if (name == "settle") {
        // Less would re-read a file being written without a pause.
        if (!ParseSeconds(value, &o.settleSeconds) || o.settleSeconds < 0.1)
            return std::string("--settle: \"") + value + "\" is not a number of seconds from 0.1";
    } else if (name == "idle") {
        if (!ParseSeconds(value, &o.idleSeconds) || o.idleSeconds <= 0)
            return std::string("--idle: \"") + value + "\" is not a positive number of seconds";
    } else if (name == "until") {
        if (!ParseTimeOfDay(value, &o.untilMinute))
            return std::string("--until: \"") + value +
                   "\" is not a time HH:MM from 00:00 to 23:59";
    } else if (name == "resume") {
        o.resume = true;
    } else if (name == "night-stack") {
        o.nightStack = true;
    } else if (name == "keogram") {
        o.keogram = true;
    } else if (name == "report") {
        o.report = true;
    } else if (name == "bayer") {
        if (!ParseBayer(value, &o.quality))
            return std::string("--bayer: \"") + value +
                   "\" is none of auto, RGGB, GRBG, GBRG, BGGR and mono";
    } else if (name == "dark") {
        if (!*value) return "--dark: the file's name is empty";
        o.quality.dark = value;
    } else if (name == "hot-pixels") {
        if (!*value) return "--hot-pixels: give auto or a file's name";
        if (std::strcmp(value, "auto") == 0) {
            o.quality.hotPixels = HotPixelSource::kAuto;
            o.quality.hotPixelFile.clear();  // the last --hot-pixels counts, all of it
        } else {
            o.quality.hotPixels = HotPixelSource::kFile;
            o.quality.hotPixelFile = value;
        }
    } else if (name == "reject") {
        Kappa kappa;
        if (std::strncmp(value, "sigma", 5) != 0 || (value[5] != '\0' && value[5] != ':') ||
            (value[5] == ':' && !ParseKappa(value + 6, &kappa)))
            return std::string("--reject: \"") + value +
                   "\" is not sigma or sigma:K with K a number above 0 and at most 100, with "
                   "at most three decimals";
        o.quality.sigma = kappa;
    } else if (name == "max-mean") {
        double adu = 0;
        if (!ParseReal(value, 0, &adu))
            return std::string("--max-mean: \"") + value + "\" is not a number from 0 up";
        o.quality.maxMean = adu;
    } else if (name == "reject-bright") {
        double factor = 0;
        if (!ParseReal(value, 0, &factor) || factor <= 0)
            return std::string("--reject-bright: \"") + value + "\" is not a number above 0";
        o.quality.rejectBright = factor;
    } else if (name == "frame-stats") {
        if (!*value) return "--frame-stats: the file's name is empty";
        o.quality.frameStats = value;
    }
    return "";
}

// `word` as a shell would need it typed: as it is when it holds only plain characters, else
// in single quotes.
std::string ShellWord(const std::string& word) {
    const char* plain = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_=:,./+%@";
    if (!word.empty() && word.find_first_not_of(plain) == std::string::npos) return word;
    std::string quoted = "'";
    for (char c : word)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Prints "  <left> <text>" with the text wrapped in a column of its own, within 80 columns.
void PrintWrapped(const std::string& left, const std::string& text) {
    constexpr std::size_t kIndent = 21;
    constexpr std::size_t kWidth = 80;
    std::string line = "  " + left;
    if (line.size() >= kIndent) {
        // A long option name stands on a line of its own, its text below it.
        std::printf("%s\n", line.c_str());
        line.clear();
    }
    line.resize(kIndent, ' ');
    std::size_t start = 0;
    bool first = true;
    while (start < text.size()) {
        std::size_t end = text.size();
        if (end - start > kWidth - kIndent) {
            end = text.rfind(' ', start + (kWidth - kIndent));
            if (end == std::string::npos || end <= start) end = start + (kWidth - kIndent);
        }
        if (!first) line = std::string(kIndent, ' ');
        std::printf("%s%s\n", line.c_str(), text.substr(start, end - start).c_str());
        first = false;
        start = end;
        while (start < text.size() && text[start] == ' ')
            ++start;
    }
}

}  // namespace

CommandLine ParseCommandLine(int argc, char** argv) {
    option table[kOptionCount + 1];
    for (int i = 0; i < kOptionCount; ++i)
        table[i] = {kOptionTable[i].name, kOptionTable[i].hasArg, nullptr, 0};
    table[kOptionCount] = {nullptr, 0, nullptr, 0};

    CommandLine line;
    std::string watchOnly;  // the last option given that means something only to a watch
    // Options stand before the positional arguments; the first argument that does not begin
    // with "--" is positional, whatever getopt would make of a single dash.
    optind = 1;
    opterr = 0;
    while (optind < argc && std::strncmp(argv[optind], "--", 2) == 0) {
        if (std::strcmp(argv[optind], "--") == 0) {
            ++optind;
            break;
        }
        const char* given = argv[optind];
        int index = -1;
        const int c = getopt_long(argc, argv, "+:", table, &index);
        if (c == -1) break;
        if (c == ':') return Usage(std::string("option ") + given + " needs a value");
        if (c == '?' || index < 0) {
            const char* equals = std::strchr(given, '=');
            const std::string name = equals ? std::string(given, equals) : std::string(given);
            for (const OptionEntry& entry : kOptionTable) {
                if (name == std::string("--") + entry.name && entry.hasArg == no_argument)
                    return Usage("option " + name + " takes no value");
            }
            return Usage("unknown option " + name);
        }
        const std::string name = kOptionTable[index].name;
        const std::string error = ApplyOption(name, optarg, &line);
        if (!error.empty()) return Usage(error);
        if (name == "settle" || name == "idle" || name == "until") watchOnly = name;
    }
    if (line.action != CommandLine::Action::kRun) return line;
    if (!watchOnly.empty() && !line.options.watch)
        return Usage("option --" + watchOnly + " needs --watch");
    if (line.options.watch) line.options.resume = true;

    Options& o = line.options;
    const int first = optind;
    for (int i = 1; i < first; ++i)
        o.optionsText += (i > 1 ? " " : "") + ShellWord(argv[i]);
    const int count = argc - first;
    if (count < 4 || count > 5) return Usage();
    const char* names[] = {"width", "height"};
    int* dims[] = {&o.videoWidth, &o.videoHeight};
    for (int i = 0; i < 2; ++i) {
        const char* text = argv[first + i];
        long value = 0;
        if (!ParseInteger(text, 1, 32767, &value)) {
            return Usage(std::string(names[i]) + " \"" + text +
                         "\" is not a number from 1 to 32767");
        }
        *dims[i] = static_cast<int>(value);
    }
    o.directory = argv[first + 2];
    o.modeText = argv[first + 3];
    o.mode = StackModeFromText(o.modeText.c_str());
    if (o.quality.sigma && o.mode != StackMode::kAverage) {
        return Usage("--reject=sigma clips the running average; the mode \"" + o.modeText +
                     "\" is not the average (avr)");
    }
    if (o.modeText != "sl" && o.modeText != "sd" && o.modeText != "avr") {
        line.warnings.push_back("mode \"" + o.modeText +
                                "\" is none of sl, sd and avr: the running average is used, "
                                "and the video is named out_" +
                                o.modeText + ".mp4");
    }
    o.outputs.ratio = 2.0f;
    if (count == 5) {
        const char* text = argv[first + 4];
        char* end = nullptr;
        o.outputs.ratio = static_cast<float>(std::strtod(text, &end));
        const std::string quoted = std::string("conversion ratio \"") + text + "\"";
        if (end == text) {
            line.warnings.push_back(quoted +
                                    " is not a number: it counts as 0, and the 8-bit images "
                                    "will be black");
        } else {
            if (*end != '\0')
                line.warnings.push_back(quoted + " has trailing text \"" + end +
                                        "\", which is ignored");
            if (!std::isfinite(o.outputs.ratio))
                line.warnings.push_back(quoted + " is not a finite number");
            else if (o.outputs.ratio <= 0)
                line.warnings.push_back(quoted +
                                        " is not positive: the 8-bit images will be black");
        }
    }
    for (std::string& warning : line.warnings)
        warning = OneLine(warning);
    return line;
}

void PrintUsage(const char* program) {
    std::printf("usage: %s <width> <height> <sers dir> <sl|sd|avr> [8bit conv ratio]\n", program);
    std::printf("example: %s 1024 1024 workdir sl\n", program);
}

void PrintHelp(const char* program) {
    std::printf(
        "serfold %s: stacks every SER recording of a directory.\n"
        "\n"
        "usage: %s [options] <width> <height> <sers dir> <sl|sd|avr> [8bit conv ratio]\n"
        "\n"
        "Arguments:\n"
        "  width, height      frame size of the run video, 1 to 32767; each recording is\n"
        "                     stacked at the size in its own header\n"
        "  sers dir           the directory whose *.ser files are processed, in byte order\n"
        "  sl|sd|avr          sl: each sample's maximum; sd: its minimum; any other text:\n"
        "                     the running average (and \"avr select\" is printed)\n"
        "  8bit conv ratio    brightness of the 8-bit images: their scale is this x 0.0625\n"
        "                     (default 2.0)\n"
        "\n"
        "Options (before the arguments; -- ends them):\n",
        SERFOLD_VERSION, program);
    for (const OptionEntry& entry : kOptionTable) {
        std::string left = std::string("--") + entry.name;
        if (*entry.value) left += std::string("=") + entry.value;
        PrintWrapped(left, entry.help);
    }
    std::printf(
        "\n"
        "Outputs, for each recording NAME.ser:\n"
        "  NAME.png   the white-balanced stack in colour, 8 bits\n"
        "  NAME.fts   the white-balanced 16-bit stack as FITS\n"
        "  one frame of <sers dir>/out_<mode>.mp4, the run video\n"
        "  a half-size preview in the window \"opencv_viewer\" when a display exists\n"
        "and for the run, beside the video:\n"
        "  night_<mode>.png, .fts   with --night-stack, the night stack (and .state, its\n"
        "                           running accumulator)\n"
        "  keogram_<mode>.png       with --keogram\n"
        "  night.html               with --report, the night's page (and night_thumbs/,\n"
        "                           the recordings' thumbnails)\n"
        "\n"
        "Example:\n"
        "  %s 1920 1080 /data/2026-12-21 sl\n"
        "\n"
        "Exit status:\n"
        "  0  every recording was processed\n"
        "  1  wrong usage, a directory that cannot be listed, or a recording that could not\n"
        "     be processed\n"
        "  128 + N  stopped by signal N (SIGINT, SIGTERM or SIGHUP), the video closed\n",
        program);
}
