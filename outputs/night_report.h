// The night report: one static HTML page that shows a run's night at a glance (--report).
//
// The page is made from a plain value, NightReport, that the run fills as it goes
// (recording/night_report_log.h); this module only turns that value into the page and
// writes it. The page stands alone: one file of HTML with its style sheet inline, no script
// at all (a Content-Security-Policy forbids any, so that even a name that slipped through
// escaping could not run), and links only to files beside it by relative URLs: the night
// stack, the keogram, the run video, each recording's PNG and FITS files and its thumbnail.
// It reads the same from the disk (file://) as from any static web server.
//
// It holds, in this order:
// - the summary: the directory, the mode and the options as typed, the recordings (stacked,
//   resumed, failed) and their frames (read, used), the night's time span in UTC from the
//   recordings' headers and trailers, when the run started and how long it took;
// - the night stack and the keogram as images, and the run video, each only when its file
//   was made: in a player (<video controls>) when its codec is one that browsers play
//   (h264), else as a link with a line saying that --video=h264 makes one that plays;
// - the plot (inline SVG) of every measured frame's mean level, one point per frame in run
//   order, each recording a band of its own between boundary lines, labelled with its card's
//   number and start time: frames a few milliseconds apart and recordings hours apart would
//   make a time axis a few vertical strokes, so the axis counts frames. Left-out frames are
//   marked with red dots; and, when the run measured the frames' sharpness, a plot of it
//   below on the same bands (each recording's frames against its sharpest, in per cent, and
//   a dashed line at the least sharp frame folded);
// - one card per recording in run order: its thumbnail, name, start and end (UTC), frames
//   read and used, mean level, size and the header's camera, telescope and observer, links
//   to its PNG and FITS files; the error of one that failed; a note on one that was resumed,
//   and on one that a night product left out; then a card for each recording of the listing
//   that the run never reached, so that a night cut short does not look complete.
//
// Every text that comes from a recording or a path goes through outputs/html_text.h. A live
// page (a watch) asks the browser to reload it every 60 seconds.
#ifndef SERFOLD_OUTPUTS_NIGHT_REPORT_H
#define SERFOLD_OUTPUTS_NIGHT_REPORT_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fileio/status.h"
#include "fileio/temporary_files.h"
#include "imagelib/imagelib.h"

// One frame on the plot: its mean sample value as read, and whether it went into the stack.
struct ReportFrame {
    double mean = 0;
    bool used = true;
};

// One recording of the night. Paths are relative to the page, '/' between components, the
// bytes of the names as they are; an empty path means that the file was not made.
struct ReportCard {
    std::string name;  // the recording's file name
    std::string png;
    std::string fits;
    std::string thumbnail;
    int thumbnailWidth = 0;
    int thumbnailHeight = 0;
    int width = 0;  // 0: not known (a recording that could not be opened)
    int height = 0;
    int depth = 0;
    std::string instrument;  // the SER header's texts, bytes as stored
    std::string telescope;
    std::string observer;
    // Ticks of 100 ns since 0001-01-01 UTC (SER time); 0 when not known.
    std::int64_t startTicks = 0;
    std::int64_t endTicks = 0;
    std::int64_t framesRead = -1;  // -1: not known
    std::int64_t framesUsed = -1;
    std::optional<double> meanLevel;  // the mean of the used frames' means
    // Its outputs were up to date and it was not stacked again: its frames are not measured.
    bool resumed = false;
    // The run ended (a failure, a signal) before it was reached: only its name is known.
    bool notProcessed = false;
    std::string error;  // not empty: it failed, and this says why
    // The night's products that left it out, each with why: "night stack: its stack is
    // 16 x 12, not the night's 8 x 6".
    std::vector<std::string> leftOut;
    std::vector<ReportFrame> frames;
    // Each frame's sharpness when the run measured it (--best, --align), as many as frames;
    // else empty.
    std::vector<double> sharpness;
};

struct NightReport {
    std::string directory;  // the recordings' directory, as typed
    std::string modeText;   // the mode as typed
    StackMode mode = StackMode::kAverage;
    std::string options;     // the options as typed
    std::string nightStack;  // night_MODE.png
    std::string nightStackFits;
    std::string keogram;
    std::string video;
    std::string videoCodec;        // its codec ("mp4v", "h264"); browsers play only h264
    std::int64_t startedUnix = 0;  // when the run started, seconds since 1970 (UTC)
    std::int64_t writtenUnix = 0;  // when this page was made
    double runSeconds = 0;         // how long the run has taken until then
    bool live = false;             // a watch goes on: the page reloads itself every minute
    std::vector<ReportCard> cards;
};

// A SER time as the page shows it, "2026-12-21 22:13:05.12" (UTC, to the hundredth of a
// second, truncated); empty for a time that FitsDateFromTicks does not name.
std::string ReportTime(std::int64_t ticks);

// The page of `report`, as UTF-8 HTML.
std::string RenderNightReport(const NightReport& report);

// Writes RenderNightReport(report) at `path` (fileio/atomic_file.h's policy: a browser that
// reloads the page meanwhile sees the old page or the new one, never half of one). Fails
// with kWriteError and the system's reason.
Status WriteNightReport(const std::string& path, const NightReport& report,
                        TemporaryFiles* temporaries = nullptr);

#endif
