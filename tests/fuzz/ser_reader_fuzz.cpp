// Fuzz target: a fuzzed file read as a recording through ProcessRecording, the run's own
// path: the header, the trailer, the frames, the stacking and the outputs stage (white
// balance, rendering, preview, PNG file, FITS file and a frame of the run video), in one Run
// whose buffers grow and are kept from one input to the next, as in a run. Each failure is
// reported as the driver reports it.
//
// The file is the input as it stands, with two exceptions. The stacking mode comes from
// LuID, which the reader does not use: LuID mod 3 selects sl, sd or avr. A header whose frame
// size the reader would accept but which is larger than kMaxSamples samples has its width
// and height folded below that, so that every input stays small; sizes that the reader
// refuses without allocating keep their values. The preview is headless (no display is
// named), and the run video is a small file in the scratch directory that one input in
// kInputsPerVideo opens, appends its frame to and closes again, so that the encoder's memory
// is freed within the input that took it (the fuzzer counts what an input leaves behind).
//
// What must hold, computed here from the bytes alone:
// - a file shorter than the header, a frame size of 0 or less or too large, a depth outside
//   1 to 16, or three-plane RGB frames: the recording fails (kFailed, the run goes on) and
//   nothing is written;
// - otherwise, a positive FrameCount whose trailer or frames the file cannot hold: a failure
//   that ends the run (kReadError), and the recording has no outputs;
// - otherwise it is processed: the FITS file holds the white-balanced stack of the frames,
//   and the PNG file holds a colour image of the recording's size;
// - standard output holds the recording's path as one line, followed by "trailer read error"
//   when the file is shorter than the trailer, else by "image read error" when it ends the
//   process, and nothing else (it goes to a file in the scratch directory);
// - and no other file (a left-over temporary) appears beside the recording.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "imagelib/imagelib.h"
#include "recording/process_recording.h"
#include "ser/ser_format.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr std::int64_t kMaxSamples = 128 * 128;
constexpr std::int32_t kFoldedSide = 128;
constexpr int kInputsPerVideo = 512;
constexpr std::size_t kHeader = kSerHeaderBytes;

std::int32_t Int32(const std::uint8_t* p) {
    return static_cast<std::int32_t>(
        static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
        static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24);
}

void PutInt32(std::uint8_t* p, std::int32_t value) {
    const auto bits = static_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(bits >> (8 * i));
}

std::vector<unsigned char> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool Exists(const std::string& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

// The white-balanced stack of the recording in `file`, computed sample by sample.
std::vector<std::uint16_t> ExpectedStack(const std::vector<std::uint8_t>& file, int mode,
                                         std::int32_t width, std::int32_t height,
                                         std::int32_t frames, bool oneByte) {
    const std::size_t samples = static_cast<std::size_t>(width) * height;
    const std::size_t frameBytes = samples * (oneByte ? 1 : 2);
    std::vector<std::uint16_t> acc(samples, mode == 1 ? 0xFFFF : 0);
    for (std::int32_t n = 0; n < frames; ++n) {
        const std::uint8_t* frame = file.data() + kHeader + n * frameBytes;
        for (std::size_t i = 0; i < samples; ++i) {
            const std::uint32_t v =
                oneByte ? frame[i]
                        : static_cast<std::uint32_t>(frame[2 * i] | frame[2 * i + 1] << 8);
            if (mode == 0) {
                acc[i] = static_cast<std::uint16_t>(std::max<std::uint32_t>(acc[i], v));
            } else if (mode == 1) {
                acc[i] = static_cast<std::uint16_t>(std::min<std::uint32_t>(acc[i], v));
            } else {
                const std::uint64_t sum = static_cast<std::uint64_t>(n) * acc[i] + v;
                acc[i] = static_cast<std::uint16_t>(sum / (static_cast<std::uint64_t>(n) + 1));
            }
        }
    }
    // Red and both greens are halved: every sample of an even row or an even column.
    for (std::size_t y = 0; y < static_cast<std::size_t>(height); ++y) {
        for (std::size_t x = 0; x < static_cast<std::size_t>(width); ++x) {
            if (y % 2 == 0 || x % 2 == 0) acc[y * width + x] >>= 1;
        }
    }
    return acc;
}

void CheckFits(const std::string& path, const std::vector<std::uint16_t>& stack) {
    const std::vector<unsigned char> fits = ReadFile(path);
    const std::size_t bytes = stack.size() * 2;
    const std::size_t padded = (bytes + 2879) / 2880 * 2880;
    if (fits.size() != 2880 + padded) FuzzFail("the FITS file has the wrong length");
    for (std::size_t i = 0; i < stack.size(); ++i) {
        const auto stored =
            static_cast<std::uint16_t>(fits[2880 + 2 * i] << 8 | fits[2881 + 2 * i]);
        if (stored != stack[i]) FuzzFail("the FITS data is not the balanced stack");
    }
}

void CheckPng(const std::string& path, std::int32_t width, std::int32_t height) {
    const cv::Mat png = cv::imread(path, cv::IMREAD_UNCHANGED);
    if (png.empty() || png.cols != width || png.rows != height || png.type() != CV_8UC3)
        FuzzFail("the PNG file is not a colour image of the recording's size");
}

// Nothing but the recording, its outputs and the run video lies in the scratch directory.
void CheckNoOtherFile(const std::vector<std::string>& allowed) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(FuzzScratchDir(), error)) {
        bool known = false;
        for (const std::string& name : allowed)
            known = known || entry.path() == name;
        if (!known) FuzzFail("a file other than the recording's outputs was left");
    }
}

// Standard output goes to `path`, emptied before each input, so that its lines can be read.
void CaptureStdout(const std::string& path) {
    std::fflush(stdout);
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) FuzzFail("standard output cannot be captured");
    close(fd);
}

void ClearStdout() {
    std::fflush(stdout);
    if (ftruncate(STDOUT_FILENO, 0) != 0 || lseek(STDOUT_FILENO, 0, SEEK_SET) != 0)
        FuzzFail("the captured standard output cannot be emptied");
}

void CheckStdout(const std::string& path, const std::string& expected) {
    std::fflush(stdout);
    const std::vector<unsigned char> got = ReadFile(path);
    if (std::string(got.begin(), got.end()) != expected)
        FuzzFail("standard output is not the path and the documented line");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string dir = FuzzScratchDir();
    static const std::string ser = dir + "/input.ser";
    static const std::string png = dir + "/input.png";
    static const std::string fts = dir + "/input.fts";
    static const std::string video = dir + "/out_fuzz.mp4";
    static const std::string out = dir + "/stdout";
    static Run run{Options{}};
    static int inputs = 0;
    if (inputs == 0) {
        CaptureStdout(out);
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        unsetenv("QT_QPA_PLATFORM");
    }
    // Closed again however the input ends.
    struct CloseVideo {
        RunVideo* video;
        ~CloseVideo() { video->Release(); }
    } closeVideo{&run.outputs.video};
    if (inputs++ % kInputsPerVideo == 0) {
        VideoSettings settings;
        settings.module = SERFOLD_VIDEO_MODULE;
        run.outputs.video.Open(video, cv::Size(32, 24), settings);
    }

    std::vector<std::uint8_t> file(data, data + size);
    int mode = 0;
    std::int32_t width = 0, height = 0, depth = 0, colorId = 0, frames = 0;
    if (size >= kHeader) {
        mode = ((Int32(&file[14]) % 3) + 3) % 3;
        colorId = Int32(&file[18]);
        width = Int32(&file[26]);
        height = Int32(&file[30]);
        depth = Int32(&file[34]);
        frames = Int32(&file[38]);
        const std::int64_t samples = static_cast<std::int64_t>(width) * height;
        if (width > 0 && height > 0 && samples > kMaxSamples && samples <= INT32_MAX / 2) {
            width = 1 + (width - 1) % kFoldedSide;
            height = 1 + (height - 1) % kFoldedSide;
            PutInt32(&file[26], width);
            PutInt32(&file[30], height);
        }
    }
    const StackMode modes[] = {StackMode::kMax, StackMode::kMin, StackMode::kAverage};
    run.options.mode = modes[mode];

    std::error_code ignored;
    std::filesystem::remove(png, ignored);
    std::filesystem::remove(fts, ignored);
    FuzzWriteFile(ser, file.data(), file.size());

    const bool accepted = size >= kHeader && width > 0 && height > 0 && depth >= 1 && depth <= 16 &&
                          colorId != 100 && colorId != 101 &&
                          static_cast<std::int64_t>(width) * height <= INT32_MAX / 2;
    const bool oneByte = depth <= 8;
    const std::int64_t frameBytes =
        accepted ? static_cast<std::int64_t>(width) * height * (oneByte ? 1 : 2) : 0;
    const bool whole =
        frames <= 0 || (8 * static_cast<std::int64_t>(frames) <= static_cast<std::int64_t>(size) &&
                        static_cast<std::int64_t>(kHeader) + frames * frameBytes <=
                            static_cast<std::int64_t>(size));

    ClearStdout();
    // The pipeline reports its failure itself.
    const Status status = ProcessRecording(run, ser);
    if (EndsTheRun(status)) {
        if (status.code() != StatusCode::kReadError)
            FuzzFail("a recording ended the run for another reason than a short file");
        if (!accepted) FuzzFail("a recording that is to be skipped ended the run");
        if (whole) FuzzFail("a whole recording ended the run");
        const bool shortTrailer =
            8 * static_cast<std::int64_t>(frames) > static_cast<std::int64_t>(size);
        CheckStdout(out,
                    ser + "\n" + (shortTrailer ? "trailer read error\n" : "image read error\n"));
        if (Exists(png) || Exists(fts)) FuzzFail("a recording that ended the run has outputs");
        CheckNoOtherFile({ser, video, out});
        return 0;
    }
    CheckStdout(out, ser + "\n");
    if (!accepted) {
        if (status.code() != StatusCode::kFailed)
            FuzzFail("a recording that is to be skipped was not skipped");
        if (Exists(png) || Exists(fts)) FuzzFail("a skipped recording has outputs");
        CheckNoOtherFile({ser, video, out});
        return 0;
    }
    if (!whole) FuzzFail("a recording whose trailer or frames are short did not end the run");
    if (!status.ok()) FuzzFail("a whole recording was not processed");
    CheckFits(fts, ExpectedStack(file, mode, width, height, frames, oneByte));
    CheckPng(png, width, height);
    CheckNoOtherFile({ser, png, fts, video, out});
    return 0;
}
