/*
 * Draws one object into memory once and derives all frames from its Fourier spectrum. The
 * constructor first draws each frame's move, blur and brightness, because the canvas size depends
 * on the largest move; then it paints the planet or the cratered ground and stores one spectrum
 * per colour, or a single one for grey. Draw multiplies a spectrum by the blur and the move,
 * transforms it back and samples the middle of the canvas. Render and RenderTruth differ only in
 * what they pass to Draw. After construction the members are only read, and Draw's buffers belong
 * to the calling thread.
 */
#include "tools/scene.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <opencv2/core.hpp>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;

// Cubic step from 0 at e0 to 1 at e1 with flat ends, so Smooth(0, 1, 0.25) is 0.15625. It divides
// by e1 - e0, so the two must differ.
double Smooth(double e0, double e1, double x) {
    const double t = std::clamp((x - e0) / (e1 - e0), 0.0, 1.0);
    return t * t * (3 - 2 * t);
}

// Value noise: hashed lattice values in [0, 1], smoothly interpolated, cells `scale` wide.
double Lattice(long ix, long iy, unsigned salt) {
    // Unsigned arithmetic lets negative cell indices and the products wrap in a defined way.
    std::uint64_t h = static_cast<std::uint64_t>(ix) * 0x9e3779b97f4a7c15ull ^
                      static_cast<std::uint64_t>(iy) * 0xc2b2ae3d27d4eb4full ^
                      static_cast<std::uint64_t>(salt) * 0x165667b19e3779f9ull;
    h ^= h >> 29;
    h *= 0xbf58476d1ce4e5b9ull;
    h ^= h >> 32;
    // The top 53 bits over 2^53 fit a double exactly, which keeps the result below 1.
    return static_cast<double>(h >> 11) / 9007199254740992.0;
}

// Blends the four lattice values around the point. With scale 220, x = 330 gives u = 1.5: cell 1,
// weight 0.5.
double Noise(double x, double y, double scale, unsigned salt) {
    const double u = x / scale, v = y / scale;
    const double fu = std::floor(u), fv = std::floor(v);
    const long iu = static_cast<long>(fu), iv = static_cast<long>(fv);
    const double a = Smooth(0, 1, u - fu), b = Smooth(0, 1, v - fv);
    const double top = Lattice(iu, iv, salt) * (1 - a) + Lattice(iu + 1, iv, salt) * a;
    const double bottom = Lattice(iu, iv + 1, salt) * (1 - a) + Lattice(iu + 1, iv + 1, salt) * a;
    return top * (1 - b) + bottom * b;
}

struct Colour {
    double r, g, b;
};

// A limb-darkened planet of radius `radius` at (cx, cy) with bands and a few spots.
Colour Planet(double x, double y, double cx, double cy, double radius) {
    const double u = (x - cx) / radius, v = (y - cy) / radius;
    const double d = std::sqrt(u * u + v * v) * radius;
    const double sky = 0.01;
    // The edge is one pixel wide: cover is 1 at d = radius - 0.5, 0.5 at the radius and 0 at
    // radius + 0.5.
    const double cover = std::clamp(0.5 + (radius - d), 0.0, 1.0);  // the limb's coverage
    if (cover <= 0) return {sky, sky, sky * 1.2};
    // Pixels in the outer half of the edge lie beyond the radius; without the cap the root below
    // would be taken of a negative number.
    const double r2 = std::min(1.0, u * u + v * v);
    const double limb = 0.3 + 0.7 * std::sqrt(std::sqrt(1 - r2));
    struct Band {
        double centre, half, depth;
    };
    const Band bands[] = {{-0.42, 0.05, 0.3},
                          {-0.2, 0.08, 0.35},
                          {0.12, 0.07, 0.4},
                          {0.38, 0.04, 0.25},
                          {0.6, 0.05, 0.2}};
    const double edge = 1.0 / radius;  // about a pixel
    double red = 1.0, green = 0.88, blue = 0.7;
    for (int k = 0; k < 5; ++k) {
        // The sine makes the band edges wavy, and adding k shifts the wave from band to band.
        const double w = v + 0.012 * std::sin(11 * u + k);
        const double s = Smooth(-edge, edge, bands[k].half - std::fabs(w - bands[k].centre));
        const double dk = bands[k].depth * s;
        // Blue loses most and red least, so bands turn reddish: a depth of 0.4 leaves red 0.72,
        // green 0.6 and blue 0.52.
        red *= 1 - 0.7 * dk;
        green *= 1 - dk;
        blue *= 1 - 1.2 * dk;
    }
    struct Spot {
        double u, v, radius, amount, stretch;
    };
    const Spot spots[] = {{0.25, 0.2, 0.06, -0.45, 1.6},
                          {-0.3, -0.28, 0.025, 0.35, 1.0},
                          {0.05, 0.45, 0.018, -0.5, 1.3},
                          {-0.1, 0.05, 0.012, 0.4, 1.0},
                          {0.45, -0.1, 0.02, -0.4, 1.0}};
    for (const Spot& s : spots) {
        const double du = (u - s.u) / s.stretch, dv = v - s.v;
        const double q = std::sqrt(du * du + dv * dv);
        const double inside = Smooth(-edge, edge, s.radius - q);
        const double f = 1 + s.amount * inside;
        // Dark spots take less from red than from the other colours: an amount of -0.5 leaves red
        // 0.7 and green 0.5. Bright spots scale all three alike.
        red *= s.amount < 0 ? 1 + 0.6 * s.amount * inside : f;
        green *= f;
        blue *= f;
    }
    const double level = 0.8 * limb;
    return {sky + cover * (level * red - sky), sky + cover * (level * green - sky),
            sky * 1.2 + cover * (level * blue - sky * 1.2)};
}

struct Crater {
    double x, y, radius;
};

// The brightness factor of a crater at distance q (in radii) from its centre, lit from the
// left: a dark floor, a bright inner wall on the side away from the light, a sharp rim.
double CraterFactor(double q, double side) {
    // The constructor limits each crater's box to this same 1.6 radii, so the two must change
    // together.
    if (q > 1.6) return 1.0;
    // `side` is the horizontal offset in radii, positive to the right: at q = 0.9 the floor is
    // 1.095 at the far right and 0.465 at the far left.
    const double floor = 0.78 + 0.35 * side * Smooth(0.45, 0.9, q);
    const double rim = 1.3 - 2.0 * std::fabs(q - 0.97);
    const double ejecta = 1 + 0.1 * std::exp(-(q - 1) * 4);
    if (q < 0.9) return floor;
    if (q < 1.05) return std::max(rim, floor);
    return ejecta;
}

}  // namespace

Scene::Scene(const SceneOptions& o) : options_(o) {
    const int frames = std::max(o.frames, 0);
    // One generator serves the frames and then the craters, so adding, removing or reordering a
    // draw changes everything drawn after it. The number of frames therefore also affects where
    // craters fall.
    std::mt19937_64 rng(o.seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    const double angle = 0.6;
    double z = 0;
    truth_.resize(static_cast<std::size_t>(frames));
    gain_.resize(truth_.size());
    sharpest_ = o.seeingMax;
    for (int f = 0; f < frames; ++f) {
        // t runs from -0.5 to 0.5, which centres the drift on the unmoved object: a drift of 40
        // starts at dx = -16.5 before jitter. A single frame gets 0, avoiding a division by zero.
        const double t = frames > 1 ? static_cast<double>(f) / (frames - 1) - 0.5 : 0.0;
        FrameTruth& ft = truth_[static_cast<std::size_t>(f)];
        ft.dx = o.drift * t * std::cos(angle) + o.jitter * normal(rng);
        ft.dy = o.drift * t * std::sin(angle) + o.jitter * normal(rng);
        // Each z keeps 0.7 of the previous one; the weights 0.49 and 0.51 sum to 1, so the
        // variance tends to 1, as the next line's normal distribution function expects.
        z = 0.7 * z + std::sqrt(1 - 0.49) * normal(rng);
        const double u = 0.5 * (1 + std::erf(z / std::sqrt(2.0)));
        // The power favours small blurs: u = 0.5 with seeing 0.8 to 3.0 gives about 1.58, not the
        // midpoint 1.9.
        ft.blur = o.seeingMin + (o.seeingMax - o.seeingMin) * std::pow(u, 1.5);
        gain_[static_cast<std::size_t>(f)] = std::clamp(1 + 0.02 * normal(rng), 0.9, 1.1);
        sharpest_ = std::min(sharpest_, ft.blur);
    }
    // With no frames the loop leaves seeingMax here; the truth uses the smallest blur instead.
    if (frames == 0) sharpest_ = o.seeingMin;
    // The canvas holds the frame and room for the largest move and blur, so that the cyclic
    // shift of the Fourier domain never brings one edge's content to the other.
    double reach = 0;
    for (const FrameTruth& ft : truth_)
        reach = std::max({reach, std::fabs(ft.dx), std::fabs(ft.dy)});
    // A reach of 20 and seeingMax 3 give a margin of 43, so a width of 640 needs 726 and gets 729,
    // a fast transform size. RenderTruth moves must stay within this margin too.
    const int margin = static_cast<int>(std::ceil(reach + 5 * o.seeingMax)) + 8;
    canvasWidth_ = cv::getOptimalDFTSize(o.width + 2 * margin);
    canvasHeight_ = cv::getOptimalDFTSize(o.height + 2 * margin);
    left_ = (canvasWidth_ - o.width) / 2;
    top_ = (canvasHeight_ - o.height) / 2;
    cv::Mat channel[3];
    for (cv::Mat& c : channel)
        c.create(canvasHeight_, canvasWidth_, CV_32F);
    const double cx = left_ + o.width / 2.0, cy = top_ + o.height / 2.0;
    if (o.planet) {
        const double radius = 0.3 * std::min(o.width, o.height);
        for (int y = 0; y < canvasHeight_; ++y)
            for (int x = 0; x < canvasWidth_; ++x) {
                const Colour c = Planet(x + 0.5, y + 0.5, cx, cy, radius);
                channel[0].at<float>(y, x) = static_cast<float>(c.r);
                channel[1].at<float>(y, x) = static_cast<float>(c.g);
                channel[2].at<float>(y, x) = static_cast<float>(c.b);
            }
    } else {
        std::vector<double> albedo(static_cast<std::size_t>(canvasWidth_) * canvasHeight_);
        for (int y = 0; y < canvasHeight_; ++y)
            for (int x = 0; x < canvasWidth_; ++x) {
                // The widest noise layer becomes dark plains where it passes 0.55 to 0.62.
                // Different salts keep the layers from repeating one another.
                const double mare = Smooth(0.55, 0.62, Noise(x, y, 220, o.seed + 1));
                albedo[static_cast<std::size_t>(y) * canvasWidth_ + x] =
                    0.5 + 0.12 * Noise(x, y, 48, o.seed + 2) + 0.07 * Noise(x, y, 12, o.seed + 3) +
                    0.04 * Noise(x, y, 3, o.seed + 4) - 0.2 * mare;
            }
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        const int craters = canvasWidth_ * canvasHeight_ / 1500;
        // The radius is 3 * 20^(u^2): u = 0 gives 3, u = 0.5 about 6.3 and u = 1 gives 60. Braced
        // initialisers are evaluated left to right, which fixes the order of the draws.
        for (int k = 0; k < craters; ++k) {
            // Radii from 3 to 60 pixels, many more small ones than large.
            const Crater c{unit(rng) * canvasWidth_, unit(rng) * canvasHeight_,
                           3.0 * std::pow(20.0, std::pow(unit(rng), 2.0))};
            const int reachC = static_cast<int>(std::ceil(1.6 * c.radius)) + 1;
            for (int y = std::max(0, static_cast<int>(c.y) - reachC);
                 y < std::min(canvasHeight_, static_cast<int>(c.y) + reachC); ++y)
                for (int x = std::max(0, static_cast<int>(c.x) - reachC);
                     x < std::min(canvasWidth_, static_cast<int>(c.x) + reachC); ++x) {
                    const double dx = x + 0.5 - c.x, dy = y + 0.5 - c.y;
                    const double q = std::sqrt(dx * dx + dy * dy) / c.radius;
                    // Factors multiply, so overlapping craters combine.
                    albedo[static_cast<std::size_t>(y) * canvasWidth_ + x] *=
                        CraterFactor(q, dx / c.radius);
                }
        }
        for (int y = 0; y < canvasHeight_; ++y)
            for (int x = 0; x < canvasWidth_; ++x) {
                const double a = 0.75 * albedo[static_cast<std::size_t>(y) * canvasWidth_ + x];
                channel[0].at<float>(y, x) = static_cast<float>(a);
                channel[1].at<float>(y, x) = static_cast<float>(0.96 * a);
                channel[2].at<float>(y, x) = static_cast<float>(0.88 * a);
            }
    }
    // In grey only spectra_[1] is filled; Draw skips the empty ones and samples channel 1
    // everywhere.
    if (!o.mosaic) {
        channel[1] = 0.3 * channel[0] + 0.59 * channel[1] + 0.11 * channel[2];
        cv::dft(channel[1], spectra_[1], cv::DFT_COMPLEX_OUTPUT);
        return;
    }
    for (int c = 0; c < 3; ++c)
        cv::dft(channel[c], spectra_[c], cv::DFT_COMPLEX_OUTPUT);
}

// A noiseSeed of 0 means no noise. The depth must be 1 to 16 for the samples to fit.
void Scene::Draw(double dx, double dy, double blur, double gain, std::uint64_t noiseSeed,
                 std::vector<std::uint16_t>& out) const {
    const SceneOptions& o = options_;
    out.resize(static_cast<std::size_t>(o.width) * o.height);
    // The blur and the move, separable: a factor per column and per row of the spectrum.
    const auto factors = [&](int n, double move) {
        std::vector<cv::Vec2f> f(static_cast<std::size_t>(n));
        for (int k = 0; k < n; ++k) {
            // Signed frequency in cycles per pixel; the upper half of the indices is negative:
            // with n = 8, k = 3 gives 0.375 and k = 5 gives -0.375.
            const double q = static_cast<double>(k <= n / 2 ? k : k - n) / n;
            // The transform of a Gaussian of deviation `blur` is again a Gaussian, and the phase
            // below moves the image, by fractions of a pixel too.
            const double g = std::exp(-2 * kPi * kPi * blur * blur * q * q);
            const double phase = -2 * kPi * q * move;
            f[static_cast<std::size_t>(k)] = cv::Vec2f(static_cast<float>(g * std::cos(phase)),
                                                       static_cast<float>(g * std::sin(phase)));
        }
        return f;
    };
    const std::vector<cv::Vec2f> across = factors(canvasWidth_, dx),
                                 down = factors(canvasHeight_, dy);
    // Per thread, so concurrent calls don't collide and later calls reuse the memory. In grey,
    // image[0] and image[2] may hold older data and must not be read.
    thread_local cv::Mat moved, image[3];
    const double full = static_cast<double>((1u << o.depth) - 1);
    for (int c = 0; c < 3; ++c) {
        if (spectra_[c].empty()) continue;
        moved.create(canvasHeight_, canvasWidth_, CV_32FC2);
        for (int y = 0; y < canvasHeight_; ++y) {
            const cv::Vec2f* s = spectra_[c].ptr<cv::Vec2f>(y);
            cv::Vec2f* m = moved.ptr<cv::Vec2f>(y);
            const cv::Vec2f r = down[static_cast<std::size_t>(y)];
            for (int x = 0; x < canvasWidth_; ++x) {
                const cv::Vec2f a = across[static_cast<std::size_t>(x)];
                // Complex product of the column and row factors, then applied to the spectrum.
                const float fr = a[0] * r[0] - a[1] * r[1], fi = a[0] * r[1] + a[1] * r[0];
                m[x] = cv::Vec2f(s[x][0] * fr - s[x][1] * fi, s[x][0] * fi + s[x][1] * fr);
            }
        }
        // The forward transform is unscaled; DFT_SCALE divides by the number of canvas pixels to
        // restore the original levels.
        cv::idft(moved, image[c], cv::DFT_REAL_OUTPUT | cv::DFT_SCALE);
    }
    std::mt19937_64 rng(noiseSeed);
    std::normal_distribution<double> normal(0.0, 1.0);
    for (int y = 0; y < o.height; ++y) {
        for (int x = 0; x < o.width; ++x) {
            // RGGB: red at even column and row, blue at odd both, green elsewhere.
            const int c = !o.mosaic ? 1 : (x % 2 == 0 && y % 2 == 0 ? 0 : (x % 2 && y % 2 ? 2 : 1));
            double v = image[c].at<float>(top_ + y, left_ + x) * gain * full;
            if (noiseSeed != 0) {
                const double level = std::max(v, 0.0) / full;
                // At 16 bits and noise 0.01 the deviation is about 207 in black and 655 at full
                // scale.
                v += o.noise * full * std::sqrt(0.1 + 0.9 * level) * normal(rng);
            }
            // Clamping comes before the narrowing cast, so an overshoot of 65540 saturates at
            // 65535 instead of wrapping to 4.
            out[static_cast<std::size_t>(y) * o.width + x] =
                static_cast<std::uint16_t>(std::clamp(std::lround(v), 0L, static_cast<long>(full)));
        }
    }
}

// f must be a valid frame index. The seed fills the upper 32 bits and f + 1 the lower, so frames
// get different noise, and frame 0 of seed 0 doesn't hit the value that turns noise off.
void Scene::Render(int f, std::vector<std::uint16_t>& out) const {
    const FrameTruth& t = truth(f);
    Draw(t.dx, t.dy, t.blur, gain_[static_cast<std::size_t>(f)],
         (static_cast<std::uint64_t>(options_.seed) << 32) + static_cast<std::uint64_t>(f) + 1,
         out);
}

void Scene::RenderTruth(double dx, double dy, std::vector<std::uint16_t>& out) const {
    Draw(dx, dy, sharpest_, 1.0, 0, out);
}

bool WriteSceneTruth(const Scene& scene, const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    std::fprintf(f, "frame,dx,dy,blur\n");
    // A count of zero or less writes just the heading.
    for (int k = 0; k < scene.options().frames; ++k) {
        const FrameTruth& t = scene.truth(k);
        std::fprintf(f, "%d,%.6f,%.6f,%.6f\n", k, t.dx, t.dy, t.blur);
    }
    return std::fclose(f) == 0;
}
