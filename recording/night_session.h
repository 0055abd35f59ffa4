// A run's recordings taken as one night: the finished ones resumed, the night stack and the
// keogram (README "Live nights").
//
// The driver hands each recording of a run with --resume, --night-stack or --keogram (and
// of every watch) to one NightSession instead of ProcessRecording; an ordinary run never
// builds one. A recording is processed as ProcessRecording does, with three additions:
// - With --resume, a recording whose outputs are up to date (resumed_outputs.h) is not
//   stacked again: its PNG file is read back, shown as its preview and appended as its video
//   frame, so the run video still has one frame per recording in the usual order. With
//   --night-stack this holds only for recordings that the saved night stack holds; any other
//   is stacked again (its outputs rewritten with the same bytes), since its stack is needed.
// - With --night-stack, its raw stack is folded into the night stack (night_stack.h) once its
//   outputs are written, and the night stack is saved to <products>/night_MODE.state.
// - With --keogram, the middle column of its colour image is appended to the keogram, which
//   is rewritten (atomically) as <products>/keogram_MODE.png after each recording.
// Lines about resumed and left-out recordings go to standard error as warnings.
#ifndef SERFOLD_RECORDING_NIGHT_SESSION_H
#define SERFOLD_RECORDING_NIGHT_SESSION_H

#include <functional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "fileio/status.h"
#include "outputs/keogram.h"
#include "outputs/night_stack.h"
#include "recording/run.h"

class NightSession {
public:
    using Warn = std::function<void(const std::string& line)>;

    // For a run with `options`; the night's files go to `productsDir` (the output directory,
    // or the recordings' directory). `warn` prints one line on standard error.
    NightSession(const Options& options, std::string productsDir, Warn warn);

    // With --resume and --night-stack, reloads the saved night stack when it can be read and
    // every recording it lists is still there, unchanged, with its outputs up to date;
    // otherwise (one line says why, none when nothing was saved) the night starts afresh.
    void Begin();

    // Prints the recording's path on standard output and handles it as above. Fails as
    // ProcessRecording, or with kFailed when its resumed image cannot be appended ("OpenCV
    // error: ..."). A night state or keogram that cannot be written costs only that file,
    // after one line.
    Status Process(Run& run, const std::string& path);

    // With --night-stack, writes night_MODE.png and night_MODE.fts (WriteNightStack) or, when
    // no recording was stacked, one line instead. Fails as WriteNightStack.
    Status Finish(Run& run);

    // The night stack's FITS file, the subject of Finish's failure report.
    std::string NightFitsPath() const;

private:
    std::string ProductPath(const std::string& stem, const char* ext) const;
    bool Resume(Run& run, const std::string& path);
    void AddColumn(const cv::Mat& colour, const std::string& path, TemporaryFiles* temporaries);

    const Options& options_;
    std::string productsDir_;
    Warn warn_;
    NightStack night_;
    Keogram keogram_;
    std::vector<unsigned short> raw_;  // the stack before its outputs white-balance it
};

#endif
