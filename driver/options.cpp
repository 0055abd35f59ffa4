/*
 * Turns the program's arguments into a CommandLine, which main acts on, and prints the usage and
 * help texts. One table drives it: ParseCommandLine copies the names into getopt_long's form,
 * finds the entry by its index and runs that entry's apply function on the CommandLine being
 * built, and PrintHelp walks the same entries. Checks that involve more than one option wait until
 * the whole line is read, so that options may come in whatever order. An error abandons what was
 * built and returns a fresh kUsage line, while doubtful but usable input only adds a warning. The
 * parsing goes through getopt's global variables, so two calls must not overlap.
 */
#include "driver/options.h"

#include <getopt.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "serfold/version.h"

namespace {

// `text` with each control character written as an escape (\n, \r, \t or \xHH), so that a
// line that quotes an argument stays one line whatever the argument holds.
std::string OneLine(const std::string& text) {
    std::string out;
    for (const char c : text) {
        // Taken as unsigned, so that bytes from 0x80 up, such as those of UTF-8 letters, count as
        // printable and are copied unchanged; as a negative char they would fail the test against
        // 0x20.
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
            // An escape is four characters and the terminator, for example \x1b, so eight bytes
            // hold it.
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02x", byte);
            out += escape;
        }
    }
    return out;
}

// Starts from a new CommandLine, so nothing that earlier options stored survives an error. With an
// empty error main prints only the usage lines; either way it exits with 1.
CommandLine Usage(const std::string& error = {}) {
    CommandLine line;
    line.action = CommandLine::Action::kUsage;
    line.error = OneLine(error);
    return line;
}

// A finite decimal number from `low` up with nothing after it.
bool ParseReal(const char* text, double low, double* value) {
    // strtod sets errno when a value is out of range but does not clear it on success, so an old
    // ERANGE would refuse a good number.
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    // An empty text leaves end at text, and trailing characters leave it short of the terminator.
    // ERANGE refuses values too large or too small for a double, and isfinite refuses "inf" and
    // "nan", which strtod reads as numbers. The caller's value is written only after all tests
    // pass.
    if (end == text || *end != '\0' || errno == ERANGE || !std::isfinite(v) || v < low)
        return false;
    *value = v;
    return true;
}

// K of --reject=sigma:K, a positive decimal number with at most three decimals and at most
// 100, as the exact fraction that the clip's test takes.
bool ParseKappa(const char* text, Kappa* kappa) {
    // The digits are gathered as integers, so that K stays exact instead of being rounded to a
    // binary fraction. "2.5" gives whole 2 and thousandths 500, so 2500/1000. A digit must come
    // first: ".5" is refused.
    std::uint32_t whole = 0;
    std::uint32_t thousandths = 0;
    const char* p = text;
    if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
        whole = whole * 10 + static_cast<std::uint32_t>(*p - '0');
        // Tested after each digit, so whole is at most 100 before the next multiplication and a
        // long row of digits cannot overflow it.
        if (whole > 100) return false;
    }
    if (*p == '.') {
        ++p;
        int digits = 0;
        for (; std::isdigit(static_cast<unsigned char>(*p)); ++p, ++digits) {
            // A fourth decimal is refused rather than rounded away, even when it is 0.
            if (digits == 3) return false;
            // The weight follows the digit's place: in "1.25" the 2 adds 200 and the 5 adds 50,
            // which gives 1250 thousandths in all.
            thousandths += static_cast<std::uint32_t>(*p - '0') * (digits == 0   ? 100
                                                                   : digits == 1 ? 10
                                                                                 : 1);
        }
        // A point needs a digit after it, so "3." is refused.
        if (digits == 0) return false;
    }
    const std::uint32_t numerator = whole * 1000 + thousandths;
    // This catches what the loops let through: trailing text, a K of 0 such as "0.000", and values
    // just past the limit, as "100.001" gives 100001. The kappa is untouched on failure.
    if (*p != '\0' || numerator == 0 || numerator > 100000) return false;
    kappa->numerator = numerator;
    kappa->denominator = 1000;
    return true;
}

bool ParseBayer(const char* text, QualityOptions* q) {
    // The text is put in capitals before it is compared, so "rggb" and "Auto" are accepted; for
    // the same reason a name from BayerPatternName matches only if it is in capitals.
    std::string name(text);
    for (char& c : name)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const BayerPattern patterns[] = {BayerPattern::kRGGB, BayerPattern::kGRBG, BayerPattern::kGBRG,
                                     BayerPattern::kBGGR, BayerPattern::kMono};
    if (name == "AUTO") {
        // Only the choice changes here; a pattern left by an earlier --bayer stays in q->pattern,
        // and kAuto is what tells a reader of the options not to take it as given.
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
    // Refuses an empty text, trailing characters ("640x"), numbers that do not fit a long, and
    // those outside the range. The value is written only on success, so callers that then cast it
    // to int rely on their own bounds.
    if (end == text || *end != '\0' || errno == ERANGE || v < low || v > high) return false;
    *value = v;
    return true;
}

// A number of seconds from 0 to a week, decimals allowed.
bool ParseSeconds(const char* text, double* seconds) {
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    // Written as a negated range so that "nan" is refused too: each comparison with it is false.
    // Infinity fails the upper bound of 604800 seconds.
    if (end == text || *end != '\0' || errno == ERANGE || !(v >= 0 && v <= 7 * 86400.0))
        return false;
    *seconds = v;
    return true;
}

// A local time of day "H:MM" or "HH:MM" as minutes after midnight.
bool ParseTimeOfDay(const char* text, int* minutes) {
    const std::size_t n = std::strlen(text);
    // The length is tested first, since n - 3 would wrap round for a text shorter than three
    // characters. The colon must stand third from the end, which leaves one or two digits for the
    // hour and two for the minute.
    if (n < 4 || n > 5 || text[n - 3] != ':') return false;
    for (std::size_t i = 0; i < n; ++i) {
        if (i != n - 3 && !std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    // atoi stops at the colon: "7:05" gives hour 7, and the last two characters give minute 5, so
    // 7 * 60 + 5 = 425. "24:00" is refused below; midnight is "0:00".
    const int hour = std::atoi(text);
    const int minute = std::atoi(text + n - 2);
    if (hour > 23 || minute > 59) return false;
    *minutes = hour * 60 + minute;
    return true;
}

// The options: each one's name, whether it takes a value, the value's name in the help text
// (empty for none), its help line, what it does to the command line (the error when its
// value is wrong, else ""), and whether it means something only to a watch. The one list
// that getopt, --help and the man page's test read.
struct OptionEntry {
    const char* name;
    // getopt's no_argument or required_argument, copied as it is into the table that getopt_long
    // reads.
    int hasArg;
    const char* value;
    const char* help;
    // The value is getopt's optarg, which is null for an option without a value, so those entries
    // must not read it. It is a plain function pointer, so a lambda in the table cannot capture
    // anything.
    std::string (*apply)(const char* value, CommandLine* line);
    // Checked once the whole line is read, so --settle may stand before --watch.
    bool watchOnly;
};

// An option without a value that turns one of the options' switches on.
template <bool Options::*Switch>
std::string TurnOn(const char*, CommandLine* line) {
    // The switch is a template argument, so each one gets a function of its own with the signature
    // that apply needs, and no captured state.
    line->options.*Switch = true;
    return std::string();
}

// Builds messages such as --fps: "0" is not a number from 1 to 1000. The value goes in raw; Usage
// escapes its control characters later.
std::string Quoted(const char* option, const char* value, const char* what) {
    return std::string("--") + option + ": \"" + value + "\" " + what;
}

// An entry's position is also the index that getopt_long reports, and its place in the help. Each
// apply function overwrites what an earlier use of the same option stored, so the last one on the
// line counts.
const OptionEntry kOptionTable[] = {
    {"help", no_argument, "", "print this help and exit",
     [](const char*, CommandLine* line) {
         // Parsing goes on after this, so a wrong option further along still ends in a usage
         // error, and of --help and --version the later one wins.
         line->action = CommandLine::Action::kHelp;
         return std::string();
     },
     false},
    {"version", no_argument, "", "print the version and exit",
     [](const char*, CommandLine* line) {
         line->action = CommandLine::Action::kVersion;
         return std::string();
     },
     false},
    {"no-preview", no_argument, "", "show no preview window, even where a display exists",
     [](const char*, CommandLine* line) {
         line->options.outputs.preview = false;
         return std::string();
     },
     false},
    {"threads", required_argument, "N", "use N threads (default: the OpenMP runtime's)",
     [](const char* value, CommandLine* line) {
         long number = 0;
         if (!ParseInteger(value, 1, 4096, &number))
             return Quoted("threads", value, "is not a number from 1 to 4096");
         line->options.threads = static_cast<int>(number);
         return std::string();
     },
     false},
    {"output-dir", required_argument, "DIR",
     "write the PNG and FITS files and the run video to DIR (created if missing)",
     [](const char* value, CommandLine* line) {
         // "--output-dir=" reaches this point with an empty value, which getopt accepts as a value
         // given.
         if (!*value) return std::string("--output-dir: the directory's name is empty");
         line->options.outputs.outputDir = value;
         return std::string();
     },
     false},
    {"fits", required_argument, "LAYOUT",
     "legacy (default: the tool's own layout, values of 32768 and more read as negative by "
     "other FITS readers) or standard (unsigned 16-bit, BZERO 32768, with the observer's "
     "cards)",
     [](const char* value, CommandLine* line) {
         // The values are compared exactly, so "Standard" is refused, unlike the names that
         // --bayer takes.
         if (std::strcmp(value, "legacy") == 0)
             line->options.outputs.fits = FitsLayout::kLegacy;
         else if (std::strcmp(value, "standard") == 0)
             line->options.outputs.fits = FitsLayout::kStandard;
         else
             return Quoted("fits", value, "is neither legacy nor standard");
         return std::string();
     },
     false},
    {"video", required_argument, "CODEC",
     "the run video's codec: mp4v (default: MPEG-4 Part 2, as the tool always wrote), h264 "
     "(H.264, which browsers play, and smaller), or none (no video)",
     [](const char* value, CommandLine* line) {
         VideoCodec& codec = line->options.outputs.video.codec;
         if (std::strcmp(value, "mp4v") == 0)
             codec = VideoCodec::kMp4v;
         else if (std::strcmp(value, "h264") == 0)
             codec = VideoCodec::kH264;
         else if (std::strcmp(value, "none") == 0)
             codec = VideoCodec::kNone;
         else
             return Quoted("video", value, "is none of mp4v, h264 and none");
         return std::string();
     },
     false},
    {"fps", required_argument, "N", "the run video's frames per second, 1 to 1000 (default 30)",
     [](const char* value, CommandLine* line) {
         long number = 0;
         if (!ParseInteger(value, 1, 1000, &number))
             return Quoted("fps", value, "is not a number from 1 to 1000");
         line->options.outputs.video.fps = static_cast<int>(number);
         return std::string();
     },
     false},
    {"keep-going", no_argument, "",
     "skip a recording that is cut short instead of ending the run; status 1 at the end",
     TurnOn<&Options::keepGoing>, false},
    {"quiet", no_argument, "", "print no warnings on standard error", TurnOn<&Options::quiet>,
     false},
    {"watch", no_argument, "",
     "process the recordings present, then each new one once it is complete, until a signal, "
     "--idle or --until ends the watch (implies --resume)",
     TurnOn<&Options::watch>, false},
    {"settle", required_argument, "SECONDS",
     "with --watch: a recording is complete once it has not changed for SECONDS (0.1 or "
     "more, default 5) and holds all its frames",
     [](const char* value, CommandLine* line) {
         // Less would re-read a file being written without a pause.
         double& settle = line->options.settleSeconds;
         // ParseSeconds has already stored a value below 0.1 in the options when the second test
         // refuses it; that does no harm, because the error makes ParseCommandLine return a fresh
         // line.
         if (!ParseSeconds(value, &settle) || settle < 0.1)
             return Quoted("settle", value, "is not a number of seconds from 0.1");
         return std::string();
     },
     true},
    {"idle", required_argument, "SECONDS",
     "with --watch: end the watch after SECONDS without a new recording",
     [](const char* value, CommandLine* line) {
         double& idle = line->options.idleSeconds;
         // ParseSeconds accepts 0, so it is refused here.
         if (!ParseSeconds(value, &idle) || idle <= 0)
             return Quoted("idle", value, "is not a positive number of seconds");
         return std::string();
     },
     true},
    {"until", required_argument, "HH:MM",
     "with --watch: end the watch at the next HH:MM, local time",
     [](const char* value, CommandLine* line) {
         if (!ParseTimeOfDay(value, &line->options.untilMinute))
             return Quoted("until", value, "is not a time HH:MM from 00:00 to 23:59");
         return std::string();
     },
     true},
    {"mode-in-names", no_argument, "",
     "name each recording's outputs NAME_MODE.png and NAME_MODE.fts, so that runs of other "
     "modes keep theirs",
     TurnOn<&Options::modeInNames>, false},
    {"resume", no_argument, "",
     "do not stack again a recording whose PNG and FITS files are newer than it; its PNG "
     "becomes its video frame",
     TurnOn<&Options::resume>, false},
    {"night-stack", no_argument, "",
     "fold the stacks of all recordings with the mode into night_MODE.png and night_MODE.fts",
     TurnOn<&Options::nightStack>, false},
    {"keogram", no_argument, "",
     "write keogram_MODE.png: the middle column of each recording's colour image, in order",
     TurnOn<&Options::keogram>, false},
    {"report", no_argument, "",
     "write night.html, a page of the night: its recordings with thumbnails, the night "
     "stack, the keogram and each frame's mean level (rewritten after each with --watch)",
     TurnOn<&Options::report>, false},
    {"bayer", required_argument, "PATTERN",
     "the sensor's colour mosaic: RGGB, GRBG, GBRG, BGGR, mono (no white balance, grey "
     "images), or auto (from each recording's ColorID: 0 mono, 8 RGGB, 9 GRBG, 10 GBRG, "
     "11 BGGR); default: RGGB whatever the header says",
     [](const char* value, CommandLine* line) {
         if (!ParseBayer(value, &line->options.quality))
             return Quoted("bayer", value, "is none of auto, RGGB, GRBG, GBRG, BGGR and mono");
         return std::string();
     },
     false},
    {"dark", required_argument, "FILE",
     "subtract a master dark (a 16-bit FITS file, or a SER recording whose frames are "
     "averaged) from every frame before it is stacked, clamped at 0",
     [](const char* value, CommandLine* line) {
         if (!*value) return std::string("--dark: the file's name is empty");
         // Only the name is kept; the file is not opened while the line is parsed, so a missing
         // one does not show up as a usage error.
         line->options.quality.dark = value;
         return std::string();
     },
     false},
    {"hot-pixels", required_argument, "SOURCE",
     "auto or FILE: mend hot pixels in the stack with the median of their eight nearest "
     "samples of the same colour; auto finds them in the dark (or the minimum of the frames) "
     "above its median + 10 MADs and 5% of full scale, FILE lists them as \"x y\" lines",
     [](const char* value, CommandLine* line) {
         QualityOptions& q = line->options.quality;
         if (!*value) return std::string("--hot-pixels: give auto or a file's name");
         if (std::strcmp(value, "auto") == 0) {
             q.hotPixels = HotPixelSource::kAuto;
             q.hotPixelFile.clear();  // the last --hot-pixels counts, all of it
         } else {
             q.hotPixels = HotPixelSource::kFile;
             q.hotPixelFile = value;
         }
         return std::string();
     },
     false},
    {"reject", required_argument, "sigma[:K]",
     "average mode: a two-pass kappa-sigma clip; each sample averages only the values within "
     "K standard deviations of its mean (K 3 by default, up to three decimals)",
     [](const char* value, CommandLine* line) {
         // A new Kappa for each use, so that "--reject=sigma" after "--reject=sigma:2" goes back
         // to the default K instead of keeping 2.
         Kappa kappa;
         // The order of the tests matters: value[5] is read only once the first five characters
         // match, so it is at worst the terminator. "sigma" passes with the default, "sigma:2.5"
         // hands "2.5" to ParseKappa, and "sigmas" and "sigma:" are refused.
         if (std::strncmp(value, "sigma", 5) != 0 || (value[5] != '\0' && value[5] != ':') ||
             (value[5] == ':' && !ParseKappa(value + 6, &kappa)))
             return Quoted("reject", value,
                           "is not sigma or sigma:K with K a number above 0 and at most 100, "
                           "with at most three decimals");
         // Having a value here is what marks the clip as asked for; ParseCommandLine tests it
         // against the mode after the positional arguments are read.
         line->options.quality.sigma = kappa;
         return std::string();
     },
     false},
    {"max-mean", required_argument, "ADU", "leave out frames whose mean sample value exceeds ADU",
     [](const char* value, CommandLine* line) {
         double adu = 0;
         // A limit of 0 is allowed here, whereas --reject-bright below refuses a factor of 0.
         if (!ParseReal(value, 0, &adu))
             return Quoted("max-mean", value, "is not a number from 0 up");
         line->options.quality.maxMean = adu;
         return std::string();
     },
     false},
    {"reject-bright", required_argument, "F",
     "leave out frames whose mean exceeds F times the median of the recording's frame means",
     [](const char* value, CommandLine* line) {
         double factor = 0;
         if (!ParseReal(value, 0, &factor) || factor <= 0)
             return Quoted("reject-bright", value, "is not a number above 0");
         line->options.quality.rejectBright = factor;
         return std::string();
     },
     false},
    {"frame-stats", required_argument, "FILE",
     "write each frame's mean, minimum, maximum, time and use to FILE (CSV), and its "
     "sharpness with --best or --align",
     [](const char* value, CommandLine* line) {
         if (!*value) return std::string("--frame-stats: the file's name is empty");
         line->options.quality.frameStats = value;
         return std::string();
     },
     false},
    {"best", required_argument, "P",
     "fold only the sharpest P % of each recording's frames (1 to 100, at least one frame), "
     "sharpness being the mean square Laplacian of the luminance of the mosaic's 2 x 2 cells; "
     "frames left out for their mean go first",
     [](const char* value, CommandLine* line) {
         long percent = 0;
         if (!ParseInteger(value, 1, 100, &percent))
             return Quoted("best", value, "is not a whole number from 1 to 100");
         line->options.quality.best = static_cast<int>(percent);
         return std::string();
     },
     false},
    {"align", required_argument, "METHOD",
     "shift each frame folded onto the sharpest one first, to 1/64 pixel, each colour of the "
     "mosaic resampled from its own samples: disc (a planet, or the whole Moon or Sun, on a "
     "dark sky: its centroid) or surface (a field that fills the frame: phase correlation); "
     "a frame whose shift cannot be measured is left out",
     [](const char* value, CommandLine* line) {
         AlignMethod& align = line->options.quality.align;
         if (std::strcmp(value, "disc") == 0)
             align = AlignMethod::kDisc;
         else if (std::strcmp(value, "surface") == 0)
             align = AlignMethod::kSurface;
         else
             return Quoted("align", value, "is neither disc nor surface");
         return std::string();
     },
     false},
};
// Counted from the table, so an added entry also enlarges the array that getopt_long reads.
constexpr int kOptionCount = sizeof kOptionTable / sizeof kOptionTable[0];

// `word` as a shell would need it typed: as it is when it holds only plain characters, else
// in single quotes.
std::string ShellWord(const std::string& word) {
    const char* plain = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_=:,./+%@";
    // An empty word must be quoted, as '', or it would vanish from the line.
    if (!word.empty() && word.find_first_not_of(plain) == std::string::npos) return word;
    std::string quoted = "'";
    // Nothing can be escaped inside single quotes, so a quote in the word closes them, stands
    // escaped, and opens them again: it's becomes 'it'\''s'.
    for (char c : word)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Prints "  <left> <text>" with the text wrapped in a column of its own, within 80 columns.
void PrintWrapped(const std::string& left, const std::string& text) {
    // The text column starts after 21 characters, which leaves 59 for the text.
    constexpr std::size_t kIndent = 21;
    constexpr std::size_t kWidth = 80;
    std::string line = "  " + left;
    // At least one space must remain between the name and its text. "  --frame-stats=FILE" has 20
    // characters and fits; "  --hot-pixels=SOURCE" has 21 and goes on a line of its own.
    if (line.size() >= kIndent) {
        // A long option name stands on a line of its own, its text below it.
        std::printf("%s\n", line.c_str());
        line.clear();
    }
    // Pads a short name up to the text column; after the clear above it gives a blank indent
    // instead.
    line.resize(kIndent, ' ');
    std::size_t start = 0;
    bool first = true;
    while (start < text.size()) {
        std::size_t end = text.size();
        if (end - start > kWidth - kIndent) {
            // Looks backwards from 59 characters past start, so a space exactly there still allows
            // a full piece of 59.
            end = text.rfind(' ', start + (kWidth - kIndent));
            // A word longer than the column has no space to break at and is cut at 59 characters.
            // Without this, end could equal start and the loop would not advance.
            if (end == std::string::npos || end <= start) end = start + (kWidth - kIndent);
        }
        if (!first) line = std::string(kIndent, ' ');
        // The text is passed as an argument and not as the format, because help lines contain
        // percent signs, as in "5% of full scale".
        std::printf("%s%s\n", line.c_str(), text.substr(start, end - start).c_str());
        first = false;
        start = end;
        // Drops the spaces at the break, so that the next line begins with a word in the text
        // column.
        while (start < text.size() && text[start] == ' ')
            ++start;
    }
}

}  // namespace

CommandLine ParseCommandLine(int argc, char** argv) {
    option table[kOptionCount + 1];
    // With a null flag and a value of 0, getopt_long returns 0 for each option it recognises, and
    // only the index tells which one it was.
    for (int i = 0; i < kOptionCount; ++i)
        table[i] = {kOptionTable[i].name, kOptionTable[i].hasArg, nullptr, 0};
    // getopt_long finds the end of the table by this entry of zeros.
    table[kOptionCount] = {nullptr, 0, nullptr, 0};

    CommandLine line;
    std::string watchOnly;  // the last option given that means something only to a watch
    // Options may stand anywhere on the line, before, between or after the positional
    // arguments; "--" ends them. Only an argument that begins with "--" is an option, so a
    // positional argument that begins with a single dash (a width of -5) keeps its meaning.
    // Each option goes through getopt_long on its own, with the argument after it, which it
    // takes as its value when it needs one and has none after "=".
    std::vector<char*> positional;
    std::vector<std::string> typed;  // the options as typed, with their values
    // Keeps getopt from printing messages of its own; errors are reported through the returned
    // line.
    opterr = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) {
            // All that follows is positional, even words that begin with "--", such as a directory
            // named "--old".
            positional.insert(positional.end(), argv + i + 1, argv + argc);
            break;
        }
        if (std::strncmp(argv[i], "--", 2) != 0) {
            positional.push_back(argv[i]);
            continue;
        }
        // A small argument list for one option: the program's name comes first because getopt
        // starts at index 1, and the null ends the list. At the end of the line oneCount is 2, so
        // there is no next argument to take.
        char* one[] = {argv[0], argv[i], i + 1 < argc ? argv[i + 1] : nullptr, nullptr};
        const int oneCount = i + 1 < argc ? 3 : 2;
        optind = 0;  // a fresh scan for every option
        int index = -1;
        const char* given = argv[i];
        // The "+" keeps getopt from reordering the list, and the ":" makes a missing value return
        // ':' instead of '?'. getopt_long also accepts a unique abbreviation, such as --thr=4. An
        // option that needs a value takes the next argument whatever it is: "--fps --quiet" tries
        // "--quiet" as the number and fails in ParseInteger.
        const int c = getopt_long(oneCount, one, "+:", table, &index);
        if (c == ':') return Usage(std::string("option ") + given + " needs a value");
        // '?' stands for an unknown option, an ambiguous abbreviation, and a value given to an
        // option that takes none. The loop below picks out the last case by the full name, so
        // "--quiet=1" gets its own message.
        if (c == -1 || c == '?' || index < 0) {
            const char* equals = std::strchr(given, '=');
            const std::string name = equals ? std::string(given, equals) : std::string(given);
            for (const OptionEntry& entry : kOptionTable) {
                if (name == std::string("--") + entry.name && entry.hasArg == no_argument)
                    return Usage("option " + name + " takes no value");
            }
            return Usage("unknown option " + name);
        }
        typed.push_back(argv[i]);
        // optind counts the elements used: 2 after "--fps=25", 3 after "--fps" and "25". Stepping
        // i in the second case keeps the loop from reading 25 as a positional argument.
        if (optind == 3) typed.push_back(argv[++i]);  // the value was the next argument
        const OptionEntry& entry = kOptionTable[index];
        // The first wrong value ends the parsing, so one error is reported at a time.
        const std::string error = entry.apply(optarg, &line);
        if (!error.empty()) return Usage(error);
        if (entry.watchOnly) watchOnly = entry.name;
    }
    // Help and version return before the checks below, so they need neither the positional
    // arguments nor a consistent set of options.
    if (line.action != CommandLine::Action::kRun) return line;
    if (!watchOnly.empty() && !line.options.watch)
        return Usage("option --" + watchOnly + " needs --watch");
    // Set after the loop; optionsText still holds only what was typed, without the implied
    // --resume.
    if (line.options.watch) line.options.resume = true;

    Options& o = line.options;
    // Joins the words so that the line could be typed again: --output-dir with the value my dir
    // becomes --output-dir 'my dir'.
    for (const std::string& word : typed)
        o.optionsText += (o.optionsText.empty() ? "" : " ") + ShellWord(word);
    char** args = positional.data();
    const int count = static_cast<int>(positional.size());
    // A wrong number of arguments gives the usage text alone, with no error line.
    if (count < 4 || count > 5) return Usage();
    const char* names[] = {"width", "height"};
    int* dims[] = {&o.videoWidth, &o.videoHeight};
    for (int i = 0; i < 2; ++i) {
        const char* text = args[i];
        long value = 0;
        // A width of "-5" arrives here as a positional argument and so gets this message, not one
        // about an unknown option.
        if (!ParseInteger(text, 1, 32767, &value)) {
            return Usage(std::string(names[i]) + " \"" + text +
                         "\" is not a number from 1 to 32767");
        }
        *dims[i] = static_cast<int>(value);
    }
    o.directory = args[2];
    o.modeText = args[3];
    o.mode = StackModeFromText(o.modeText.c_str());
    // Takes the mode as typed: with sl, NAME.png becomes NAME_sl.png.
    if (o.modeInNames) o.outputs.nameSuffix = "_" + o.modeText;
    if (o.quality.sigma && o.mode != StackMode::kAverage) {
        return Usage("--reject=sigma clips the running average; the mode \"" + o.modeText +
                     "\" is not the average (avr)");
    }
    // Hot pixels found without a dark come from the minimum of the frames, which holds a
    // planet that moves by only a few pixels: they must come from a dark or a list.
    if (o.quality.align != AlignMethod::kNone && o.quality.hotPixels == HotPixelSource::kAuto &&
        o.quality.dark.empty()) {
        return Usage(
            "--hot-pixels=auto with --align needs --dark: the minimum of the frames holds the "
            "object itself (or list the hot pixels with --hot-pixels=FILE)");
    }
    // The text differs from the mode's own name when it was not one of the known modes. The run
    // goes on, so this is a warning and not an error.
    if (o.modeText != StackModeName(o.mode)) {
        line.warnings.push_back("mode \"" + o.modeText +
                                "\" is none of sl, sd and avr: the running average is used, "
                                "and the video is named out_" +
                                o.modeText + ".mp4");
    }
    // The default when the fifth argument is absent: a scale of 2.0 x 0.0625 = 0.125, at which a
    // stack value of 2040 reaches 255.
    o.outputs.ratio = 2.0f;
    if (count == 5 && std::strcmp(args[4], "depth") == 0) {
        o.outputs.brightness = Brightness::kDepth;
    } else if (count == 5 && std::strcmp(args[4], "auto") == 0) {
        o.outputs.brightness = Brightness::kAuto;
    } else if (count == 5) {
        const char* text = args[4];
        char* end = nullptr;
        // Unlike the options, a bad ratio does not stop the run: "2.5x" counts as 2.5 and "abc" as
        // 0, each with a warning.
        o.outputs.ratio = static_cast<float>(std::strtod(text, &end));
        const std::string quoted = std::string("conversion ratio \"") + text + "\"";
        // Handled apart from the other cases, so that text that is no number is not also reported
        // as a ratio that is not positive.
        if (end == text) {
            line.warnings.push_back(quoted +
                                    " is not a number: it counts as 0, and the 8-bit images "
                                    "will be black");
        } else {
            // Separate from the tests after it, so "-1x" earns two warnings, one for the trailing
            // text and one for the sign.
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
    // The warnings quote arguments as typed, so they are escaped here in one place, after the last
    // has been added; errors get the same treatment in Usage.
    for (std::string& warning : line.warnings)
        warning = OneLine(warning);
    return line;
}

// Prints to standard output; main reports the error, if there is one, before calling it.
void PrintUsage(const char* program) {
    std::printf("usage: %s <width> <height> <sers dir> <sl|sd|avr> [8bit conv ratio]\n", program);
    std::printf("example: %s 1024 1024 workdir sl\n", program);
}

void PrintHelp(const char* program) {
    // This text is itself a format: its two %s take the version and then the program's name, and a
    // percent sign added to it would have to be doubled.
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
        "                     (default 2.0); or depth: the recording's full scale\n"
        "                     (2^depth - 1) to 255; or auto: the balanced stack's 99.9th\n"
        "                     percentile to 255, for each recording\n"
        "\n"
        "Options (anywhere on the line; -- ends them):\n",
        SERFOLD_VERSION, program);
    for (const OptionEntry& entry : kOptionTable) {
        std::string left = std::string("--") + entry.name;
        // An entry without a value has an empty string here, not null, so its first character can
        // be tested. The help shows the form with "=", though the value may also be the next
        // argument.
        if (*entry.value) left += std::string("=") + entry.value;
        PrintWrapped(left, entry.help);
    }
    std::printf(
        "\n"
        "Outputs, for each recording NAME.ser:\n"
        "  NAME.png   the white-balanced stack in colour, 8 bits\n"
        "  NAME.fts   the white-balanced 16-bit stack as FITS\n"
        "  one frame of <sers dir>/out_<mode>.mp4, the run video (none with --video=none),\n"
        "    in fragmented MP4: a run that is killed leaves every frame it finished\n"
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
