// sergen: writes one SER recording with chosen header fields and frame contents.
//
//   sergen OUT.ser [--width W] [--height H] [--depth D] [--frames N] [--pattern P] [--seed S]
//                  [--frame-count-field N] [--color-id N] [--little-endian N]
//                  [--observer T] [--instrument T] [--telescope T] [--no-trailer] [--cut BYTES]
//                  [--date-utc YYYY-MM-DDThh:mm:ss | --date-utc TICKS]
//                  [--jitter PX] [--drift PX] [--seeing MIN:MAX] [--noise F]
//                  [--truth TRUTH.ser] [--shifts SHIFTS.csv]
//
// --date-utc is the recording's start, in the header's DateTime_UTC and the trailer's first
// timestamp (the frames follow 10 ms apart); without it both count from 0, "unknown".
//
// Patterns: random (uniform over the depth's range), ramp (x + y * W + frame, wrapped to the
// depth), const=V, sky (a coloured planet on a Bayer RGGB mosaic with seeing jitter and
// noise) and night (a star field with sky noise, hot pixels and a bright object moving
// across the frames, whose maximum, minimum and average stacks look clearly different),
// planet and moon (a banded planet on a dark sky, a cratered surface that fills the frame:
// tools/scene.h), which move by a drift of --drift pixels over the recording (default 40) and
// a jitter of --jitter pixels RMS (5), blurred by seeing between --seeing MIN:MAX pixels
// (0.8:3), with noise of --noise of full scale (0.01); an RGGB mosaic, or grey with
// --color-id 0. For those, --truth writes the truth (the object unmoved, the sharpest frame's
// blur, no noise, sampled as the frames are) as a recording of one frame, and --shifts each
// frame's true move and blur as CSV (frame,dx,dy,blur).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <omp.h>

#include "ser/ser_writer.h"
#include "tools/scene.h"

namespace {

[[noreturn]] void Usage() {
    std::fprintf(stderr,
                 "usage: sergen OUT.ser [--width W] [--height H] [--depth D] [--frames N]\n"
                 "              [--pattern random|ramp|const=V|sky|night] [--seed S]\n"
                 "              [--frame-count-field N] [--color-id N] [--little-endian N]\n"
                 "              [--observer T] [--instrument T] [--telescope T]\n"
                 "              [--no-trailer] [--cut BYTES] [--date-utc DATE|TICKS]\n"
                 "              [--jitter PX] [--drift PX] [--seeing MIN:MAX] [--noise F]\n"
                 "              [--truth TRUTH.ser] [--shifts SHIFTS.csv]\n"
                 "       patterns planet and moon: a planet or a lunar surface (tools/scene.h)\n");
    std::exit(2);
}

long Number(const char* text) {
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0') Usage();
    return v;
}

double Real(const char* text) {
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || !std::isfinite(v)) Usage();
    return v;
}

// A UTC time as SER ticks (100 ns since 0001-01-01 00:00:00): either "YYYY-MM-DDThh:mm:ss"
// or the tick count itself.
long long Ticks(const char* text) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    char end = 0;
    if (std::sscanf(text, "%4d-%2d-%2dT%2d:%2d:%2d%c", &year, &month, &day, &hour, &minute, &second,
                    &end) == 6) {
        if (year < 1 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 ||
            minute > 59 || second > 59)
            Usage();
        // Days from 0001-01-01 in the proleptic Gregorian calendar (Howard Hinnant's
        // days_from_civil, shifted from 1970).
        const long long y = month <= 2 ? year - 1 : year;
        const long long era = y / 400;
        const long long yoe = y - era * 400;
        const long long doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
        const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
        const long long days = era * 146097 + doe - 306;
        return ((days * 24 + hour) * 60 + minute) * 600000000LL + second * 10000000LL;
    }
    char* stop = nullptr;
    const long long v = std::strtoll(text, &stop, 10);
    if (stop == text || *stop != '\0') Usage();
    return v;
}

// A planet of radius r at (cx, cy) with a darker band, in the colour (red, green, blue)
// sampled on an RGGB mosaic, over a faint background.
double Sky(int x, int y, double cx, double cy, double r) {
    const double dx = x - cx;
    const double dy = y - cy;
    const double d = std::sqrt(dx * dx + dy * dy) / r;
    double level = 0.03;
    if (d < 1.0) {
        level = 0.85 * std::sqrt(1.0 - d * d) + 0.1;
        if (std::fabs(dy / r - 0.2) < 0.12) level *= 0.7;
    }
    const bool evenX = x % 2 == 0;
    const bool evenY = y % 2 == 0;
    const double colour = evenX && evenY ? 1.0 : (!evenX && !evenY ? 0.55 : 0.8);
    return level * colour;
}

// A star field: positions, brightness and Bayer colour weights fixed for the recording.
struct Star {
    double x, y, peak;
};

// The Bayer colour of a site of an RGGB mosaic for a warm-white source.
double SiteColour(int x, int y) {
    const bool evenX = x % 2 == 0;
    const bool evenY = y % 2 == 0;
    return evenX && evenY ? 0.9 : (!evenX && !evenY ? 0.6 : 1.0);
}

// A small fast generator for the sky noise of every pixel, where mt19937 with
// std::normal_distribution would cost more than everything else in the frame.
struct SplitMix64 {
    std::uint64_t state;
    std::uint64_t Next() {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
};

// The normal quantile function (Acklam's rational approximation, relative error about 1e-9),
// for 0 < p < 1.
double NormalQuantile(double p) {
    static const double a[] = {-3.969683028665376e+01, 2.209460984245205e+02,
                               -2.759285104469687e+02, 1.383577518672690e+02,
                               -3.066479806614716e+01, 2.506628277459239e+00};
    static const double b[] = {-5.447609879822406e+01, 1.615858368580409e+02,
                               -1.556989798598866e+02, 6.680131188771972e+01,
                               -1.328068155288572e+01};
    static const double c[] = {-7.784894002430293e-03, -3.223964580411365e-01,
                               -2.400758277161838e+00, -2.549732539343734e+00,
                               4.374664141464968e+00,  2.938163982698783e+00};
    static const double d[] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
                               3.754408661907416e+00};
    const double low = 0.02425;
    if (p < low || p > 1.0 - low) {
        const double q = std::sqrt(-2.0 * std::log(p < low ? p : 1.0 - p));
        const double x = (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
                         ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0);
        return p < low ? x : -x;
    }
    const double q = p - 0.5;
    const double r = q * q;
    return (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
           (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1.0);
}

// 65536 normal deviates of standard deviation sigma at evenly spaced probabilities: a
// uniform 16-bit index into the table draws from the normal distribution (cut off beyond
// about 4.3 sigma).
std::vector<float> NormalTable(double sigma) {
    std::vector<float> table(65536);
    for (std::size_t i = 0; i < table.size(); ++i)
        table[i] = static_cast<float>(sigma * NormalQuantile((i + 0.5) / table.size()));
    return table;
}

// Adds peak * exp(-d2 / scale) to the pixels of `light` (width x height) whose squared
// distance d2 from (cx, cy) is below radius^2. Only the box around the centre is visited,
// and the profile is separable, so it takes two exponentials a row and a column.
void AddGaussian(std::vector<float>& light, int width, int height, double cx, double cy,
                 double peak, double scale, int radius) {
    const double fx = std::floor(cx);
    const double fy = std::floor(cy);
    // Every pixel within the radius lies in [floor(c) - radius + 1, floor(c) + radius].
    if (fx + radius < 0 || fy + radius < 0 || fx - radius >= width || fy - radius >= height) return;
    const int x0 = std::max(0, static_cast<int>(fx) - radius + 1);
    const int x1 = std::min(width - 1, static_cast<int>(fx) + radius);
    const int y0 = std::max(0, static_cast<int>(fy) - radius + 1);
    const int y1 = std::min(height - 1, static_cast<int>(fy) + radius);
    const double limit = static_cast<double>(radius) * radius;
    std::vector<double> across(static_cast<std::size_t>(x1 - x0 + 1));
    std::vector<double> across2(across.size());
    for (int x = x0; x <= x1; ++x) {
        const double rx = x - cx;
        across2[x - x0] = rx * rx;
        across[x - x0] = peak * std::exp(-rx * rx / scale);
    }
    for (int y = y0; y <= y1; ++y) {
        const double ry2 = (y - cy) * (y - cy);
        if (ry2 >= limit) continue;
        const double down = std::exp(-ry2 / scale);
        float* row = light.data() + static_cast<std::size_t>(y) * width;
        for (int x = x0; x <= x1; ++x)
            if (across2[x - x0] + ry2 < limit) row[x] += static_cast<float>(across[x - x0] * down);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argv[1][0] == '-') Usage();
    const std::string out = argv[1];
    SerRecordingLayout layout;
    std::string pattern = "ramp";
    unsigned seed = 1;
    SceneOptions scene;
    std::string truthPath, shiftsPath;
    for (int i = 2; i < argc; ++i) {
        const std::string opt = argv[i];
        if (opt == "--no-trailer") {
            layout.trailer = false;
            continue;
        }
        if (i + 1 >= argc) Usage();
        const char* value = argv[++i];
        if (opt == "--width")
            layout.width = static_cast<std::int32_t>(Number(value));
        else if (opt == "--height")
            layout.height = static_cast<std::int32_t>(Number(value));
        else if (opt == "--depth")
            layout.depth = static_cast<std::int32_t>(Number(value));
        else if (opt == "--frames")
            layout.frames = static_cast<std::int32_t>(Number(value));
        else if (opt == "--frame-count-field")
            layout.frameCountField = static_cast<std::int32_t>(Number(value));
        else if (opt == "--color-id")
            layout.colorId = static_cast<std::int32_t>(Number(value));
        else if (opt == "--little-endian")
            layout.littleEndian = static_cast<std::int32_t>(Number(value));
        else if (opt == "--observer")
            layout.observer = value;
        else if (opt == "--instrument")
            layout.instrument = value;
        else if (opt == "--telescope")
            layout.telescope = value;
        else if (opt == "--cut")
            layout.cutBytes = Number(value);
        else if (opt == "--date-utc")
            layout.dateTimeUtc = Ticks(value);
        else if (opt == "--pattern")
            pattern = value;
        else if (opt == "--seed")
            seed = static_cast<unsigned>(Number(value));
        else if (opt == "--jitter")
            scene.jitter = Real(value);
        else if (opt == "--drift")
            scene.drift = Real(value);
        else if (opt == "--noise")
            scene.noise = Real(value);
        else if (opt == "--seeing") {
            const char* colon = std::strchr(value, ':');
            if (!colon) Usage();
            scene.seeingMin = Real(std::string(value, colon).c_str());
            scene.seeingMax = Real(colon + 1);
            if (scene.seeingMin <= 0 || scene.seeingMax < scene.seeingMin) Usage();
        } else if (opt == "--truth")
            truthPath = value;
        else if (opt == "--shifts")
            shiftsPath = value;
        else
            Usage();
    }
    if (layout.width < 1 || layout.height < 1 || layout.depth < 1 || layout.depth > 16 ||
        layout.frames < 0)
        Usage();

    const std::uint32_t mask = (1u << layout.depth) - 1;
    std::mt19937 rng(seed);
    SerFrameSource source;
    if (pattern == "random") {
        source = [&](int, std::vector<std::uint16_t>& frame) {
            for (auto& s : frame)
                s = static_cast<std::uint16_t>(rng() & mask);
        };
    } else if (pattern == "ramp") {
        source = [&](int index, std::vector<std::uint16_t>& frame) {
            for (std::size_t s = 0; s < frame.size(); ++s)
                frame[s] = static_cast<std::uint16_t>((s + static_cast<std::size_t>(index)) & mask);
        };
    } else if (pattern.rfind("const=", 0) == 0) {
        const auto v = static_cast<std::uint16_t>(Number(pattern.c_str() + 6) & mask);
        source = [v](int, std::vector<std::uint16_t>& frame) {
            for (auto& s : frame)
                s = v;
        };
    } else if (pattern == "sky") {
        source = [&](int, std::vector<std::uint16_t>& frame) {
            std::normal_distribution<double> jitter(0.0, 1.5);
            std::normal_distribution<double> noise(0.0, 0.02);
            const double cx = layout.width / 2.0 + jitter(rng);
            const double cy = layout.height / 2.0 + jitter(rng);
            const double r = 0.3 * (layout.width < layout.height ? layout.width : layout.height);
            for (int y = 0; y < layout.height; ++y) {
                for (int x = 0; x < layout.width; ++x) {
                    double v = Sky(x, y, cx, cy, r) + noise(rng);
                    v = v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v);
                    frame[static_cast<std::size_t>(y) * layout.width + x] =
                        static_cast<std::uint16_t>(std::lround(v * mask));
                }
            }
        };
    } else if (pattern == "night") {
        // Fixed for the whole recording: the stars and the hot pixels of the sensor.
        const std::size_t frameSamples = static_cast<std::size_t>(layout.width) * layout.height;
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        std::vector<Star> stars(frameSamples / 2500 + 3);
        for (Star& star : stars)
            star = {unit(rng) * layout.width, unit(rng) * layout.height,
                    0.15 + 0.8 * unit(rng) * unit(rng)};
        std::vector<std::size_t> hot(frameSamples / 3000 + 1);
        for (std::size_t& h : hot)
            h = static_cast<std::size_t>(unit(rng) * layout.width * layout.height);
        // The sky noise, a deviate for every sample, comes from its own fast stream; rng is
        // left to the stars, the hot pixels and the jitter of each frame.
        source = [&, stars, hot, normal = NormalTable(0.025), noise = SplitMix64{seed},
                  light = std::vector<float>(frameSamples)](
                     int index, std::vector<std::uint16_t>& frame) mutable {
            std::normal_distribution<double> jitter(0.0, 0.6);
            const double dx = jitter(rng);
            const double dy = jitter(rng);
            // The sky level and its noise, four deviates from each draw of the stream.
            std::size_t i = 0;
            for (; i + 4 <= light.size(); i += 4) {
                const std::uint64_t r = noise.Next();
                for (int k = 0; k < 4; ++k)
                    light[i + k] = 0.06f + normal[(r >> (16 * k)) & 0xffff];
            }
            if (i < light.size())
                for (std::uint64_t r = noise.Next(); i < light.size(); ++i, r >>= 16)
                    light[i] = 0.06f + normal[r & 0xffff];
            for (const Star& star : stars)
                AddGaussian(light, layout.width, layout.height, star.x + dx, star.y + dy, star.peak,
                            3.0, 6);
            // The moving object crosses the frame diagonally over the recording.
            const double t =
                layout.frames > 1 ? static_cast<double>(index) / (layout.frames - 1) : 0.5;
            AddGaussian(light, layout.width, layout.height, (0.1 + 0.8 * t) * layout.width,
                        (0.8 - 0.6 * t) * layout.height, 1.2, 60.0, 30);
            for (int y = 0; y < layout.height; ++y) {
                const std::size_t row = static_cast<std::size_t>(y) * layout.width;
                const float colour[2] = {static_cast<float>(SiteColour(0, y)),
                                         static_cast<float>(SiteColour(1, y))};
                for (int x = 0; x < layout.width; ++x) {
                    float v = light[row + x] * colour[x & 1];
                    v = v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
                    // v is never negative, so adding a half and truncating rounds it.
                    frame[row + x] = static_cast<std::uint16_t>(v * mask + 0.5f);
                }
            }
            for (std::size_t h : hot)
                frame[h % frame.size()] = static_cast<std::uint16_t>(mask);
        };
    } else if (pattern == "planet" || pattern == "moon") {
        scene.planet = pattern == "planet";
        scene.width = layout.width;
        scene.height = layout.height;
        scene.depth = layout.depth;
        scene.frames = layout.frames;
        scene.mosaic = layout.colorId != 0;
        scene.seed = seed;
        const auto drawn = std::make_shared<Scene>(scene);
        if (!shiftsPath.empty() && !WriteSceneTruth(*drawn, shiftsPath)) {
            std::fprintf(stderr, "sergen: %s: %s\n", shiftsPath.c_str(), std::strerror(errno));
            return 1;
        }
        if (!truthPath.empty()) {
            SerRecordingLayout one = layout;
            one.frames = 1;
            one.frameCountField.reset();
            one.cutBytes = 0;
            const bool written = WriteSerRecording(
                truthPath, one,
                [&](int, std::vector<std::uint16_t>& frame) { drawn->RenderTruth(0, 0, frame); });
            if (!written) {
                std::fprintf(stderr, "sergen: %s: %s\n", truthPath.c_str(), std::strerror(errno));
                return 1;
            }
        }
        // Frames are drawn a batch at a time on every core, then written in order.
        source = [drawn, batch = std::vector<std::vector<std::uint16_t>>(), start = -1](
                     int index, std::vector<std::uint16_t>& frame) mutable {
            const int frames = drawn->options().frames;
            if (start < 0 || index >= start + static_cast<int>(batch.size())) {
                start = index;
                batch.resize(
                    static_cast<std::size_t>(std::min(2 * omp_get_max_threads(), frames - index)));
#pragma omp parallel for schedule(dynamic)
                for (int k = 0; k < static_cast<int>(batch.size()); ++k)
                    drawn->Render(start + k, batch[static_cast<std::size_t>(k)]);
            }
            frame = batch[static_cast<std::size_t>(index - start)];
        };
    } else {
        Usage();
    }
    if (!WriteSerRecording(out, layout, source)) {
        std::fprintf(stderr, "sergen: %s: %s\n", out.c_str(), std::strerror(errno));
        return 1;
    }
    return 0;
}
