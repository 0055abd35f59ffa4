// sergen: writes one SER recording with chosen header fields and frame contents.
//
//   sergen OUT.ser [--width W] [--height H] [--depth D] [--frames N] [--pattern P] [--seed S]
//                  [--frame-count-field N] [--color-id N] [--little-endian N]
//                  [--observer T] [--instrument T] [--telescope T] [--no-trailer] [--cut BYTES]
//
// Patterns: random (uniform over the depth's range), ramp (x + y * W + frame, wrapped to the
// depth), const=V, sky (a coloured planet on a Bayer RGGB mosaic with seeing jitter and
// noise) and night (a star field with sky noise, hot pixels and a bright object moving
// across the frames, whose maximum, minimum and average stacks look clearly different).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ser/ser_writer.h"

namespace {

[[noreturn]] void Usage() {
    std::fprintf(stderr,
                 "usage: sergen OUT.ser [--width W] [--height H] [--depth D] [--frames N]\n"
                 "              [--pattern random|ramp|const=V|sky|night] [--seed S]\n"
                 "              [--frame-count-field N] [--color-id N] [--little-endian N]\n"
                 "              [--observer T] [--instrument T] [--telescope T]\n"
                 "              [--no-trailer] [--cut BYTES]\n");
    std::exit(2);
}

long Number(const char* text) {
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0') Usage();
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

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argv[1][0] == '-') Usage();
    const std::string out = argv[1];
    SerRecordingLayout layout;
    std::string pattern = "ramp";
    unsigned seed = 1;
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
        else if (opt == "--pattern")
            pattern = value;
        else if (opt == "--seed")
            seed = static_cast<unsigned>(Number(value));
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
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        std::vector<Star> stars(static_cast<std::size_t>(layout.width) * layout.height / 2500 + 3);
        for (Star& star : stars)
            star = {unit(rng) * layout.width, unit(rng) * layout.height,
                    0.15 + 0.8 * unit(rng) * unit(rng)};
        std::vector<std::size_t> hot(static_cast<std::size_t>(layout.width) * layout.height / 3000 +
                                     1);
        for (std::size_t& h : hot)
            h = static_cast<std::size_t>(unit(rng) * layout.width * layout.height);
        source = [&, stars, hot](int index, std::vector<std::uint16_t>& frame) {
            std::normal_distribution<double> noise(0.0, 0.025);
            std::normal_distribution<double> jitter(0.0, 0.6);
            const double dx = jitter(rng);
            const double dy = jitter(rng);
            // The moving object crosses the frame diagonally over the recording.
            const double t =
                layout.frames > 1 ? static_cast<double>(index) / (layout.frames - 1) : 0.5;
            const double ox = (0.1 + 0.8 * t) * layout.width;
            const double oy = (0.8 - 0.6 * t) * layout.height;
            for (int y = 0; y < layout.height; ++y) {
                for (int x = 0; x < layout.width; ++x) {
                    double v = 0.06 + noise(rng);
                    for (const Star& star : stars) {
                        const double rx = x - star.x - dx;
                        const double ry = y - star.y - dy;
                        const double d2 = rx * rx + ry * ry;
                        if (d2 < 36.0) v += star.peak * std::exp(-d2 / 3.0);
                    }
                    const double mx = x - ox;
                    const double my = y - oy;
                    const double m2 = mx * mx + my * my;
                    if (m2 < 900.0) v += 1.2 * std::exp(-m2 / 60.0);
                    v *= SiteColour(x, y);
                    v = v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v);
                    frame[static_cast<std::size_t>(y) * layout.width + x] =
                        static_cast<std::uint16_t>(std::lround(v * mask));
                }
            }
            for (std::size_t h : hot)
                frame[h % frame.size()] = static_cast<std::uint16_t>(mask);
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
