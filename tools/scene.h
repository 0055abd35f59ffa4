// Synthetic planetary and lunar recordings with a known truth, for sergen, the tests and the
// alignment benchmark.
//
// A scene is an object drawn once at the sensor's resolution (4 x 4 samples a pixel): a
// planet (a limb-darkened disc with coloured bands and a few small sharp spots on a dark
// sky) or a cratered surface that fills the frame. Each frame sees it moved by a slow drift
// along a straight line and a random jitter, and blurred by a Gaussian whose width varies
// from frame to frame as seeing does (correlated over a few frames, occasionally sharp);
// both are applied exactly in the Fourier domain. The frame is then sampled on an RGGB
// mosaic (or as grey), scaled by a transparency that varies by a few per cent, given noise
// that grows with the signal, and rounded to the depth. The truth is the object unmoved,
// blurred by the sharpest frame's blur, without noise, sampled as the frames are.
//
// A frame depends only on the options and its index, so frames may be drawn on many threads
// at once and any of them drawn again alike.
#ifndef SERFOLD_TOOLS_SCENE_H
#define SERFOLD_TOOLS_SCENE_H

#include <cstdint>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

struct SceneOptions {
    bool planet = true;  // else a cratered surface
    int width = 640, height = 480, depth = 16;
    int frames = 100;
    bool mosaic = true;  // RGGB; else grey
    unsigned seed = 1;
    double jitter = 5;                        // pixels RMS in each direction
    double drift = 40;                        // pixels from the first frame to the last
    double seeingMin = 0.8, seeingMax = 3.0;  // the blur's standard deviation in pixels
    double noise = 0.01;  // standard deviation at full scale, as a fraction of it
};

// Where frame f's object lies (pixels right and down of the truth's) and its blur.
struct FrameTruth {
    double dx = 0, dy = 0;
    double blur = 0;
};

class Scene {
public:
    explicit Scene(const SceneOptions& options);

    const SceneOptions& options() const { return options_; }
    const FrameTruth& truth(int f) const { return truth_[static_cast<std::size_t>(f)]; }
    // The sharpest frame's blur.
    double sharpest() const { return sharpest_; }

    // Frame f (width x height samples).
    void Render(int f, std::vector<std::uint16_t>& out) const;
    // The truth moved by (dx, dy) pixels: the sharpest blur, no noise, full transparency.
    void RenderTruth(double dx, double dy, std::vector<std::uint16_t>& out) const;

private:
    void Draw(double dx, double dy, double blur, double gain, std::uint64_t noiseSeed,
              std::vector<std::uint16_t>& out) const;
    SceneOptions options_;
    std::vector<FrameTruth> truth_;
    std::vector<double> gain_;
    double sharpest_ = 0;
    int canvasWidth_ = 0, canvasHeight_ = 0, left_ = 0, top_ = 0;
    cv::Mat spectra_[3];  // of the object's red, green and blue, full complex
};

// Writes each frame's truth as CSV: frame,dx,dy,blur. False on a write error.
bool WriteSceneTruth(const Scene& scene, const std::string& path);

#endif
