// One run of the tool, as a value: its options, its buffers and what its outputs keep.
//
// The driver parses the command line into Options, builds one Run from them and hands it to
// every recording in turn (process_recording.h). Everything a run changes lives here; nothing
// of it is process-wide.
#ifndef SERFOLD_RECORDING_RUN_H
#define SERFOLD_RECORDING_RUN_H

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fileio/status.h"
#include "fileio/temporary_files.h"
#include "fileio/unique_fd.h"
#include "imagelib/imagelib.h"
#include "outputs/recording_outputs.h"
#include "recording/calibration.h"
#include "recording/fold_frames.h"
#include "recording/frame_stats_log.h"
#include "recording/night_report_log.h"
#include "recording/progress.h"
#include "recording/quality_options.h"

// What the command line asks of a run.
struct Options {
    int videoWidth = 0;  // the run video's frame size, 1 to 32767
    int videoHeight = 0;
    std::string directory;  // whose *.ser files are processed, as typed
    std::string modeText;   // the stacking mode as typed; it names the run video
    StackMode mode = StackMode::kAverage;
    OutputSettings outputs;
    int threads = 0;         // the OpenMP team size; 0 keeps the runtime's default
    bool keepGoing = false;  // a recording cut short is skipped instead of ending the run
    bool quiet = false;      // no warning lines on standard error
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
};

// The run's two image buffers, reused by one recording after another: the frame buffer, the
// landing place of the samples read, and the stack. Their contents are not kept when they
// grow, and no recording inherits anything from the one before: the fold refills the stack.
class RunBuffers {
public:
    // Makes both buffers hold at least `samples` samples, replacing them with larger ones
    // when they are smaller. Fails with kNoMemory when the memory cannot be obtained; the
    // buffers held before are then left as they were.
    Status Reserve(std::size_t samples);

    unsigned short* frame() const { return frame_.get(); }
    unsigned short* stack() const { return stack_.get(); }

private:
    struct FreeSamples {
        void operator()(unsigned short* p) const { std::free(p); }
    };
    using Samples = std::unique_ptr<unsigned short[], FreeSamples>;
    Samples frame_;
    Samples stack_;
    std::size_t capacity_ = 0;
};

// How a run is asked to stop: the number of the signal that asked (0 until one does), which
// the fold looks at between pieces of a frame and the driver between recordings; and the
// temporary files of the outputs being written, which an immediate end removes.
struct StopRequest {
    StopRequest();
    std::atomic<int> signal{0};
    TemporaryFiles temporaries;
    // An eventfd that turns readable when the request is raised, so that a wait in poll
    // (the watch of a directory) wakes at once; not open when no eventfd could be made.
    UniqueFd raised;

    // Sets `signal` to `number` and makes `raised` readable, unless a signal was set before.
    // Returns true when this call set it.
    bool Raise(int number);
};

struct Run {
    // `stop`, when given, outlives the run.
    explicit Run(Options o, StopRequest* stop = nullptr) : options(std::move(o)), stop(stop) {
        if (stop) outputs.temporaries = &stop->temporaries;
    }

    Options options;
    StopRequest* stop;
    RunBuffers buffers;
    FoldScratch foldScratch;  // what a fold with --max-mean takes beside the two buffers
    OutputStage outputs;
    ProgressLine progress;
    // The calibration that the options ask for, loaded once before the first recording
    // (calibration.h), and the frame statistics gathered for --frame-stats.
    MasterDark dark;
    std::vector<PixelPosition> hotPixels;
    FrameStatsLog frameStats;
    // What the page of --report shows, gathered as the run goes (night_report_log.h).
    NightReportLog report;
};

#endif
