// One run of the tool, as a value: its options, its buffers, what its outputs keep and the
// observers of its recordings.
//
// The driver parses the command line into Options, builds one Run from them and hands it to
// every recording in turn (process_recording.h). Everything a run changes lives here; nothing
// of it is process-wide.
#ifndef SERFOLD_RECORDING_RUN_H
#define SERFOLD_RECORDING_RUN_H

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fileio/console.h"
#include "fileio/status.h"
#include "imagelib/imagelib.h"
#include "outputs/recording_outputs.h"
#include "recording/calibration.h"
#include "recording/fold_frames.h"
#include "recording/frame_stats_log.h"
#include "recording/night_products.h"
#include "recording/night_report_log.h"
#include "recording/options.h"
#include "recording/progress.h"
#include "recording/recording_observer.h"
#include "recording/run_products.h"
#include "recording/stop_request.h"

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

struct Run {
    // A run with `runOptions`; `stopRequest`, when given, outlives the run. The observers
    // that the options ask for are made here (see below) but not begun.
    explicit Run(Options runOptions, StopRequest* stopRequest = nullptr);
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    Options options;
    Console console;
    StopRequest* stop;
    RunBuffers buffers;
    FoldScratch foldScratch;  // what a fold with --max-mean takes beside the two buffers
    OutputStage outputs;
    ProgressLine progress;
    // The calibration that the options ask for, loaded once before the first recording
    // (calibration.h).
    MasterDark dark;
    std::vector<PixelPosition> hotPixels;
    // The run's own files as they are written, for the report.
    RunProducts products;

    // The observers of the run's recordings, each made when the options ask for it:
    // the night stack and the keogram (--night-stack, --keogram), the frame statistics
    // (--frame-stats) and the night report (--report).
    std::optional<NightProducts> night;
    std::optional<FrameStatsLog> frameStats;
    std::optional<NightReportLog> report;
    // Those of them that exist, in that order: the order in which they hear of a recording.
    std::vector<RecordingObserver*> observers;
};

#endif
