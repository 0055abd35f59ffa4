// Fuzz target: the command line, parsed by ParseCommandLine as main parses it, with every
// option's value. The input is the argument list after the program's name, the arguments
// separated by zero bytes (which no argument can hold).
//
// What must hold:
// - parsing leaves the arguments as they were (nothing permuted or written) and the same
//   arguments parse the same way again (getopt keeps state between calls);
// - a usage error, and each warning, is one line;
// - a run's values are within their ranges: a video size of 1 to 32767 read from the first
//   positional argument, the directory and mode as the next two, 1 to 4096 threads, a
//   settling time of 0.1 s to a week, a positive idle time or none, a time of day 00:00 to
//   23:59 or none, the watch's options only with --watch and --watch meaning --resume, the
//   kappa-sigma clip only for the average, finite limits of frames above 0;
// - options stand anywhere before a "--": the options as the run's page shows them
//   (optionsText) are the option arguments exactly (each option, and its value where it was
//   the next argument), in order, quoted for a shell; the other arguments, and every one
//   after the "--" that ends the options, are the positional ones; and the options' words,
//   "--" and the positional arguments parse to the same run.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "driver/options.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr std::size_t kMostArguments = 64;

std::string Real(double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%a", v);
    return text;
}

// Every field of the parsed command line, as text, so that two parses can be compared.
std::string Describe(const CommandLine& line) {
    const Options& o = line.options;
    const QualityOptions& q = o.quality;
    std::string d = std::to_string(static_cast<int>(line.action)) + "|" + line.error + "|";
    for (const std::string& w : line.warnings)
        d += w + "|";
    d += std::to_string(o.videoWidth) + "|" + std::to_string(o.videoHeight) + "|" + o.directory +
         "|" + o.modeText + "|" + std::to_string(static_cast<int>(o.mode)) + "|" +
         Real(o.outputs.ratio) + "|" + std::to_string(o.outputs.preview) + "|" +
         o.outputs.outputDir + "|" + std::to_string(static_cast<int>(o.outputs.fits)) + "|" +
         std::to_string(o.threads) + "|" + std::to_string(o.keepGoing) + std::to_string(o.quiet) +
         std::to_string(o.watch) + "|" + Real(o.settleSeconds) + "|" + Real(o.idleSeconds) + "|" +
         std::to_string(o.untilMinute) + "|" + std::to_string(o.resume) +
         std::to_string(o.nightStack) + std::to_string(o.keogram) + std::to_string(o.report) + "|" +
         o.optionsText + "|" + std::to_string(static_cast<int>(q.bayer)) + "|" +
         std::to_string(static_cast<int>(q.pattern)) + "|" + q.dark + "|" +
         std::to_string(static_cast<int>(q.hotPixels)) + "|" + q.hotPixelFile + "|" +
         (q.sigma ? std::to_string(q.sigma->numerator) + "/" + std::to_string(q.sigma->denominator)
                  : "-") +
         "|" + (q.maxMean ? Real(*q.maxMean) : "-") + "|" +
         (q.rejectBright ? Real(*q.rejectBright) : "-") + "|" + q.frameStats;
    return d;
}

CommandLine Parse(const std::vector<std::string>& args) {
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (std::string& a : copy)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    const CommandLine line = ParseCommandLine(static_cast<int>(args.size()), argv.data());
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (argv[i] != &copy[i][0] || copy[i] != args[i]) FuzzFail("parsing changed the arguments");
    }
    return line;
}

// The words of `text` as a POSIX shell splits and unquotes them ('...' quoting and
// backslash escapes; words separated by single spaces). False when it is no such text.
bool ShellWords(const std::string& text, std::vector<std::string>* words) {
    std::size_t i = 0;
    while (i < text.size()) {
        std::string word;
        while (i < text.size() && text[i] != ' ') {
            if (text[i] == '\'') {
                const std::size_t close = text.find('\'', i + 1);
                if (close == std::string::npos) return false;
                word += text.substr(i + 1, close - i - 1);
                i = close + 1;
            } else if (text[i] == '\\') {
                if (i + 1 == text.size()) return false;
                word += text[i + 1];
                i += 2;
            } else {
                word += text[i++];
            }
        }
        words->push_back(word);
        if (i < text.size() && ++i == text.size()) return false;  // a space ends no word
    }
    return true;
}

// The positional arguments of `args`, given the option words the parse recorded: walking the
// arguments, an option matches the next word (and so does the argument after it when that is
// the next word: its value); "--" that is no value ends the options; anything else is
// positional. Fails when an option argument is not the next word.
std::vector<std::string> Positional(const std::vector<std::string>& args,
                                    const std::vector<std::string>& words) {
    std::vector<std::string> positional;
    std::size_t k = 0;
    bool afterOption = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        // A word after an option that does not begin with "--" is that option's value; so is
        // a "--" that the words hold there. A word that begins with "--" otherwise is the
        // next option (matched below either way).
        if (afterOption && k < words.size() && words[k] == a &&
            (a.compare(0, 2, "--") != 0 || a == "--")) {
            ++k;  // the option's value
            afterOption = false;
            continue;
        }
        afterOption = false;
        if (a == "--") {
            positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                              args.end());
            break;
        }
        if (a.compare(0, 2, "--") == 0) {
            if (k >= words.size() || words[k] != a)
                FuzzFail("the options as typed are not the option arguments");
            ++k;
            afterOption = true;
            continue;
        }
        positional.push_back(a);
    }
    if (k != words.size()) FuzzFail("the options as typed hold more than the option arguments");
    return positional;
}

void CheckRun(const CommandLine& line, const std::vector<std::string>& args) {
    const Options& o = line.options;
    std::vector<std::string> words;
    if (!ShellWords(o.optionsText, &words)) FuzzFail("the options as typed are no shell words");
    const std::vector<std::string> positional = Positional(args, words);
    if (positional.size() < 4 || positional.size() > 5)
        FuzzFail("a run without four or five positional arguments");
    if (!words.empty() && words[0].compare(0, 2, "--") != 0)
        FuzzFail("an option argument does not begin with --");
    const long width = std::strtol(positional[0].c_str(), nullptr, 10);
    const long height = std::strtol(positional[1].c_str(), nullptr, 10);
    if (o.videoWidth != width || o.videoHeight != height || width < 1 || width > 32767 ||
        height < 1 || height > 32767)
        FuzzFail("the video size is not the first two positional arguments");
    if (o.directory != positional[2] || o.modeText != positional[3])
        FuzzFail("the directory or the mode is not its positional argument");
    if (o.mode != StackModeFromText(o.modeText.c_str())) FuzzFail("the mode is not its text's");
    if (positional.size() == 5 && positional[4] != "depth" && positional[4] != "auto" &&
        o.outputs.ratio != static_cast<float>(std::strtod(positional[4].c_str(), nullptr)))
        FuzzFail("the ratio is not the fifth argument's number");
    if (o.threads < 0 || o.threads > 4096) FuzzFail("a thread count out of range");
    if (!(o.settleSeconds >= 0.1 && o.settleSeconds <= 604800))
        FuzzFail("a settling time out of range");
    if (!(o.idleSeconds >= 0 && o.idleSeconds <= 604800)) FuzzFail("an idle time out of range");
    if (o.untilMinute < -1 || o.untilMinute > 23 * 60 + 59) FuzzFail("a time of day out of range");
    if (!o.watch && (o.settleSeconds != 5 || o.idleSeconds != 0 || o.untilMinute != -1))
        FuzzFail("an option of the watch without --watch");
    if (o.watch && !o.resume) FuzzFail("--watch without --resume");
    const QualityOptions& q = o.quality;
    // K is above 0 and at most 100: 3 without a value, else thousandths.
    if (q.sigma && (o.mode != StackMode::kAverage || q.sigma->numerator < 1 ||
                    (q.sigma->denominator != 1000 && q.sigma->denominator != 1) ||
                    q.sigma->numerator > 100 * q.sigma->denominator))
        FuzzFail("a kappa-sigma clip out of range or for another mode");
    if (q.maxMean && !(std::isfinite(*q.maxMean) && *q.maxMean >= 0)) FuzzFail("a bad --max-mean");
    if (q.rejectBright && !(std::isfinite(*q.rejectBright) && *q.rejectBright > 0))
        FuzzFail("a bad --reject-bright");
    if ((q.hotPixels == HotPixelSource::kFile) == q.hotPixelFile.empty())
        FuzzFail("a hot-pixel file without its name, or the reverse");

    // The words as a shell gives them back, "--" and the positional arguments are the same
    // run.
    std::vector<std::string> again = {args[0]};
    again.insert(again.end(), words.begin(), words.end());
    again.push_back("--");
    again.insert(again.end(), positional.begin(), positional.end());
    if (Describe(Parse(again)) != Describe(line))
        FuzzFail("the options as typed do not give the same run");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> args = {"serfold"};
    std::string current;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] != 0) {
            current += static_cast<char>(data[i]);
            continue;
        }
        args.push_back(current);
        current.clear();
        if (args.size() > kMostArguments) return 0;
    }
    args.push_back(current);

    const CommandLine line = Parse(args);
    if (Describe(Parse(args)) != Describe(line)) FuzzFail("the same arguments parse otherwise");
    switch (line.action) {
        case CommandLine::Action::kUsage:
            if (line.error.find('\n') != std::string::npos) FuzzFail("a usage error of two lines");
            break;
        case CommandLine::Action::kRun:
            for (const std::string& warning : line.warnings) {
                if (warning.find('\n') != std::string::npos) FuzzFail("a warning of two lines");
            }
            CheckRun(line, args);
            break;
        case CommandLine::Action::kHelp:
        case CommandLine::Action::kVersion:
            break;
    }
    return 0;
}
