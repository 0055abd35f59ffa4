// The frame statistics of a run as one CSV file (--frame-stats).
//
// One row per frame of every recording whose frames were folded, in the order of the run,
// after the header row
//   recording,frame,timestamp_utc,mean,min,max,used
// recording: the path as processed (quoted as CSV quotes, when it holds a comma, a quote or
// a line break); frame: its index in the file from 0; timestamp_utc: the frame's time from
// the recording's trailer as 2026-12-21T22:13:05.1234567Z, empty when the file holds no
// trailer after its frames or the time is 0 or outside the years 1 to 9999; mean with six
// decimals; min and max; used: 1 when the frame went into the stack, 0 when it was left out.
// A run that measures each frame's sharpness (--best, --align) has one more column,
//   recording,frame,timestamp_utc,mean,min,max,used,sharpness
// sharpness: the mean square Laplacian of the frame's 2 x 2 cell luminance after the dark
// (imagelib/cell_luminance.h) with six decimals; higher is sharper. Without those options
// the file has no such column: its bytes are those of a run before the column existed.
#ifndef SERFOLD_RECORDING_FRAME_STATS_LOG_H
#define SERFOLD_RECORDING_FRAME_STATS_LOG_H

#include <cstdint>
#include <string>
#include <vector>

#include "fileio/status.h"
#include "fileio/temporary_files.h"
#include "recording/frame_stats.h"
#include "recording/opened_recording.h"
#include "recording/recording_observer.h"

// A SER time (ticks of 100 ns since 0001-01-01 00:00:00) as the column above shows it; empty
// for 0, a negative time or one after 9999-12-31.
std::string FormatUtcTicks(std::int64_t ticks);

// It observes the run's recordings (recording_observer.h): each one folded adds its rows.
class FrameStatsLog : public RecordingObserver {
public:
    // A log with the sharpness column when `sharpness` is true.
    explicit FrameStatsLog(bool sharpness = false) : sharpness_(sharpness) {}

    // Adds the rows of one recording; `stamps` holds each frame's time, or is empty when the
    // recording has no trailer; `sharpness` each frame's sharpness (empty when not measured:
    // its cells are then empty too).
    void Add(const std::string& recording, const std::vector<FrameStats>& frames,
             const std::vector<std::int64_t>& stamps, const std::vector<double>& sharpness = {});

    bool MeasuresFrames() const override { return true; }
    void Folded(const OpenedRecording& recording) override {
        Add(recording.path, recording.fold.frames, recording.timestamps, recording.sharpness);
    }

    // Writes the header row and every row added at `path` (fileio/atomic_file.h's policy).
    // Fails with kWriteError and the system's reason.
    Status Write(const std::string& path, TemporaryFiles* temporaries = nullptr) const;

private:
    bool sharpness_;
    std::string rows_;
};

#endif
