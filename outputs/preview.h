// The preview window of a run.
//
// Each recording's half-size colour image is shown in the window "opencv_viewer", which the
// first preview opens and every later one reuses. OpenCV's window backend ends the whole
// process when no display can be reached, so the display is probed once, before the first
// preview; without one, every preview of the run is left out after a single warning line on
// standard error, and the rest of the run is unaffected. The window library itself lives in
// the preview module (preview_module.h), loaded at the first preview that a display can
// show: a run without a display, or with --no-preview, never loads it. A module that cannot
// be loaded is one warning line too, and the run goes on without previews.
#ifndef SERFOLD_OUTPUTS_PREVIEW_H
#define SERFOLD_OUTPUTS_PREVIEW_H

#include <string>

#include <opencv2/core.hpp>

#include "fileio/console.h"
#include "outputs/preview_module.h"

// Returns true when a display can be reached for the window; otherwise false, with the
// reason in `reason`. Probes on every call.
bool PreviewDisplayReachable(std::string* reason);

// The half-size preview of `colour`, scaled by 0.5 in each direction with linear
// interpolation; a dimension of one sample stays one sample instead of vanishing.
cv::Mat MakePreview(const cv::Mat& colour);

// The run's preview window. The display is probed at the first Show; without one, every
// later Show does nothing.
class PreviewWindow {
public:
    // Shows `preview` (CV_8UC3 or CV_8UC1) in the window and lets it be drawn; does nothing
    // when the run has no display or no window library (found out at the first call, which
    // then prints the warning line). Throws std::runtime_error ("OpenCV error: ...") when
    // the window library fails on the image.
    void Show(const cv::Mat& preview);

    // Where the warning line goes (a quiet console leaves it out); none until set.
    void SetConsole(const Console* console) { console_ = console; }

private:
    const Console* console_ = nullptr;
    enum class Display { kUnknown, kReachable, kAbsent };
    Display display_ = Display::kUnknown;
    const SerfoldPreviewModule* module_ = nullptr;
};

#endif
