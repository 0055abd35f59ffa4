// What the command line asks of a run, as one value (driver/options.h parses it).
#ifndef SERFOLD_RECORDING_OPTIONS_H
#define SERFOLD_RECORDING_OPTIONS_H

#include <string>

#include "imagelib/imagelib.h"
#include "outputs/output_settings.h"
#include "recording/quality_options.h"

struct Options {
    int videoWidth = 0;  // the run video's frame size, 1 to 32767
    int videoHeight = 0;
    std::string directory;  // whose *.ser files are processed, as typed
    std::string modeText;   // the stacking mode as typed; it names the run video
    StackMode mode = StackMode::kAverage;
    OutputSettings outputs;
    int threads = 0;           // the OpenMP team size; 0 keeps the runtime's default
    bool keepGoing = false;    // a recording cut short is skipped instead of ending the run
    bool quiet = false;        // no warning lines on standard error
    bool modeInNames = false;  // NAME_MODE.png and NAME_MODE.fts (outputs.nameSuffix)
    // A live night (README "Live nights"): all off for an ordinary run.
    bool watch = false;        // then wait for new recordings in the directory
    double settleSeconds = 5;  // a recording unchanged this long (and whole) is complete
    double idleSeconds = 0;    // the watch ends after this long without one; 0: never
    int untilMinute = -1;      // the watch ends at this local time (minutes after 0:00)
    bool resume = false;       // recordings whose outputs are up to date are not restacked
    bool nightStack = false;   // the night_MODE.png and .fts of all the run's stacks
    bool keogram = false;      // keogram_MODE.png, one column per recording
    bool report = false;       // night.html, the night's page (recording/night_report_log.h)
    std::string optionsText;   // the options as typed, for the page's summary
    QualityOptions quality;    // colour, calibration and frame rejection; all off by default

    // Where the run's own products go (the video, the night's files, the report): the
    // output directory, or the recordings' directory.
    const std::string& productsDir() const {
        return outputs.outputDir.empty() ? directory : outputs.outputDir;
    }
};

#endif
