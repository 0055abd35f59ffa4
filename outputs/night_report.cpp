/*
 * Builds an HTML page about a night's recordings and writes it to disk. RenderNightReport joins
 * the pieces in page order: the summary list, the pictures and video, two SVG plots and one card
 * per recording. Each piece comes from a function that reads the same NightReport and returns
 * markup as a string; the two plots also share their axes, grid and band helpers. A recording's
 * place in the list, counted from 1, is its number in the plots and on its card. Unknown times
 * become empty strings in ReportTime, and callers test for that before they print one.
 */
#include "outputs/night_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "fileio/atomic_file.h"
#include "fits/fits_standard_header.h"
#include "outputs/html_text.h"

namespace {

// The cards' times count ticks of 100 ns, ten million to the second.
constexpr std::int64_t kTicksPerSecond = 10000000;

// The style goes into the page itself, as the page's content policy admits inline styles and no
// style files. The class names here have to match those that the functions below write into their
// elements.
const char kStyle[] = R"(
:root { color-scheme: dark; }
body { margin: 0 auto; max-width: 1400px; padding: 16px 24px 48px; background: #0d1117;
  color: #d8dee6; font: 15px/1.45 system-ui, sans-serif; }
h1 { font-size: 1.5em; margin: 0.2em 0 0.1em; overflow-wrap: anywhere; }
h2 { font-size: 1.15em; margin: 1.6em 0 0.5em; color: #9fb3c8; }
a { color: #79b8ff; }
.status { color: #9fb3c8; margin: 0 0 0.8em; }
.live { color: #7ee787; }
dl.summary { display: grid; grid-template-columns: max-content 1fr; gap: 2px 16px; margin: 0; }
dl.summary dt { color: #8b98a5; }
dl.summary dd { margin: 0; overflow-wrap: anywhere; }
.products { display: flex; flex-wrap: wrap; gap: 16px; align-items: flex-start; }
.products figure { margin: 0; background: #161b22; padding: 8px; border-radius: 6px; }
.products img.stack { display: block; max-width: min(480px, 90vw); height: auto; }
.products video { display: block; max-width: min(480px, 90vw); height: auto; }
.products img.keogram { display: block; width: min(480px, 90vw); height: 240px;
  image-rendering: pixelated; }
figcaption { color: #8b98a5; font-size: 0.9em; margin-top: 4px; }
svg.plot { display: block; width: 100%; height: auto; background: #161b22; border-radius: 6px; }
svg.plot text { fill: #8b98a5; font: 11px system-ui, sans-serif; }
svg.plot .grid { stroke: #2b333d; stroke-width: 1; }
svg.plot .band { fill: #1c232c; }
svg.plot .boundary { stroke: #56606b; stroke-width: 1; stroke-dasharray: 3 3; }
svg.plot .frames { fill: none; stroke: #79b8ff; stroke-width: 1.5; stroke-linejoin: round;
  stroke-linecap: round; }
svg.plot .left-out { fill: #ff6b6b; }
.legend { color: #8b98a5; font-size: 0.9em; }
.legend .dot { color: #ff6b6b; }
.cards { display: grid; grid-template-columns: repeat(auto-fill, minmax(340px, 1fr));
  gap: 14px; }
.card { background: #161b22; border: 1px solid #2b333d; border-radius: 6px; padding: 10px; }
.card.failed { border-color: #8b2f2f; }
.card.not-processed { border-style: dashed; opacity: 0.7; }
.card h3 { font-size: 1em; margin: 6px 0; overflow-wrap: anywhere; }
.card .num { color: #8b98a5; margin-right: 6px; }
.card img { display: block; max-width: 100%; height: auto; background: #000; }
.card dl { display: grid; grid-template-columns: max-content 1fr; gap: 0 12px; margin: 6px 0;
  font-size: 0.92em; }
.card dt { color: #8b98a5; }
.card dd { margin: 0; overflow-wrap: anywhere; }
.card .error { color: #ff8b8b; white-space: pre-wrap; overflow-wrap: anywhere; }
.card .note { color: #d2a8ff; font-size: 0.92em; }
)";

// Rounds to the given number of decimals: Fixed(12.345, 1) gives "12.3". The buffer holds 63
// characters, and snprintf cuts longer text there.
std::string Fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// Formats seconds since 1970 in UTC, so 0 gives "1970-01-01 00:00:00". A time whose year does not
// fit in std::tm gives an empty string.
std::string UnixTimeText(std::int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm utc{};
    if (!gmtime_r(&t, &utc)) return "";
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
    return text;
}

std::string DurationText(double seconds) {
    // Written as a negated test so that NaN, which fails each comparison, becomes 0 together with
    // the negative values.
    if (!(seconds >= 0)) seconds = 0;
    char text[64];
    if (seconds < 60) {
        std::snprintf(text, sizeof text, "%.1f s", seconds);
    } else if (seconds < 3600) {
        // Rounding to whole seconds comes before the split, so the seconds part stays below 60:
        // 125.4 becomes 125 and prints as "2 min 05 s".
        const long s = std::lround(seconds);
        std::snprintf(text, sizeof text, "%ld min %02ld s", s / 60, s % 60);
    } else {
        // The same with whole minutes: 3725 s is 62.08 minutes, rounds to 62 and prints as "1 h 02
        // min".
        const long m = std::lround(seconds / 60);
        std::snprintf(text, sizeof text, "%ld h %02ld min", m / 60, m % 60);
    }
    return text;
}

const char* ModeName(StackMode mode) {
    switch (mode) {
        case StackMode::kMax:
            return "the maximum of each sample";
        case StackMode::kMin:
            return "the minimum of each sample";
        // The average shares the return after the switch, which also gives a value without a case
        // here a text.
        case StackMode::kAverage:
            break;
    }
    return "the running average";
}

// The label goes in as HTML, which lets Products and Card wrap an image in a link. File names
// therefore pass through HtmlText before they come here as labels.
std::string Link(const std::string& path, const std::string& label) {
    return "<a href=\"" + UrlPath(path) + "\">" + label + "</a>";
}

// A definition list's row, `value` already HTML.
std::string Row(const char* term, const std::string& value, const char* cls = nullptr) {
    std::string row = "<dt>" + std::string(term) + "</dt><dd";
    if (cls) row += std::string(" class=\"") + cls + "\"";
    return row + ">" + value + "</dd>";
}

// The night's first and last known times.
void TimeSpan(const NightReport& r, std::int64_t* first, std::int64_t* last) {
    *first = 0;
    *last = 0;
    // Cards stand in run order, which need not be the order of their times, so both ends of each
    // card are compared. A card that knows only its start still counts. If no time is known,
    // *first stays 0, which Summary takes as "not known".
    for (const ReportCard& c : r.cards) {
        for (const std::int64_t t : {c.startTicks, c.endTicks}) {
            if (ReportTime(t).empty()) continue;
            if (*first == 0 || t < *first) *first = t;
            if (t > *last) *last = t;
        }
    }
}

std::string Summary(const NightReport& r) {
    int stacked = 0;
    int resumed = 0;
    int failed = 0;
    int notProcessed = 0;
    int outOfNight = 0;
    int outOfKeogram = 0;
    std::int64_t read = 0;
    std::int64_t used = 0;
    for (const ReportCard& c : r.cards) {
        // The notes are recognised by how they begin: rfind with position 0 matches at the start
        // of the text or not at all. Whoever writes a note must keep these openings, or the
        // summary misses it. Card prints the same note after "Left out of the ".
        for (const std::string& note : c.leftOut) {
            if (note.rfind("night stack", 0) == 0) ++outOfNight;
            if (note.rfind("keogram", 0) == 0) ++outOfKeogram;
        }
        // Each card falls into exactly one class, and the order of the tests decides which: not
        // processed goes before failed, and failed before resumed. The four counts therefore add
        // up to the number of cards.
        if (c.notProcessed)
            ++notProcessed;
        else if (!c.error.empty())
            ++failed;
        else if (c.resumed)
            ++resumed;
        else
            ++stacked;
        // A negative count means that the number is not known, and must not lower the sum. Resumed
        // cards are skipped whatever they hold, as the text of the row says.
        if (!c.resumed && c.framesRead > 0) read += c.framesRead;
        if (!c.resumed && c.framesUsed > 0) used += c.framesUsed;
    }
    // One card each stacked, resumed and failed gives "3 (1 stacked, 1 resumed, 1 failed)"; the
    // fourth count appears only when it is not 0.
    std::string recordings =
        std::to_string(r.cards.size()) + " (" + std::to_string(stacked) + " stacked, " +
        std::to_string(resumed) + " resumed, " + std::to_string(failed) + " failed" +
        (notProcessed > 0 ? ", " + std::to_string(notProcessed) + " not processed"
                          : std::string()) +
        ")";
    std::string leftOut;
    if (outOfNight > 0) leftOut = std::to_string(outOfNight) + " of the night stack";
    if (outOfKeogram > 0) {
        // The comma is needed only after a first part, as in "1 of the night stack, 2 of the
        // keogram".
        leftOut += (leftOut.empty() ? "" : ", ") + std::to_string(outOfKeogram) + " of the keogram";
    }
    std::string frames = std::to_string(read) + " read, " + std::to_string(used) + " used";
    if (resumed > 0) frames += "; the frames of resumed recordings were not measured again";

    std::int64_t first = 0;
    std::int64_t last = 0;
    TimeSpan(r, &first, &last);
    std::string span = "not known (no recording has timestamps)";
    if (first != 0) {
        // The difference is in ticks: 36000000000 of them are 3600 s, which prints as "1 h 00
        // min".
        span = ReportTime(first) + " to " + ReportTime(last) + " (" +
               DurationText(static_cast<double>(last - first) / kTicksPerSecond) + ")";
    }

    std::string s = "<dl class=\"summary\">";
    s += Row("Directory", HtmlText(r.directory), "directory");
    // Row takes its value as HTML, so the run's own text passes through HtmlText while the dash
    // entity and the fixed words go in as they are.
    s += Row("Mode", HtmlText(r.modeText) + " &mdash; " + ModeName(r.mode), "mode");
    s += Row("Options", r.options.empty() ? "none" : "<code>" + HtmlText(r.options) + "</code>",
             "options");
    s += Row("Recordings", recordings, "recordings");
    if (!leftOut.empty()) s += Row("Left out", leftOut + " (another size)", "left-out");
    s += Row("Frames", frames, "frames");
    s += Row("Time span (UTC)", span, "span");
    s += Row("Run",
             "started " + UnixTimeText(r.startedUnix) + " UTC, " +
                 (r.live ? "running for " : "took ") + DurationText(r.runSeconds),
             "run");
    s += Row("Page written", UnixTimeText(r.writtenUnix) + " UTC", "written");
    return s + "</dl>\n";
}

std::string Products(const NightReport& r) {
    // An empty path means that the run has no such product. With none of the three, the heading is
    // left out too.
    if (r.nightStack.empty() && r.keogram.empty() && r.video.empty()) return "";
    std::string s = "<h2>The night</h2>\n<div class=\"products\">\n";
    if (!r.nightStack.empty()) {
        s += "<figure class=\"night-stack\">" +
             Link(r.nightStack, "<img class=\"stack\" src=\"" + UrlPath(r.nightStack) +
                                    "\" alt=\"the night stack\">");
        s += "<figcaption>The night stack: " + Link(r.nightStack, HtmlText(r.nightStack));
        // The FITS link is part of the night stack's caption, so it appears only when the stack's
        // picture does.
        if (!r.nightStackFits.empty()) s += ", " + Link(r.nightStackFits, "FITS");
        s += "</figcaption></figure>\n";
    }
    if (!r.keogram.empty()) {
        s += "<figure class=\"keogram\">" +
             Link(r.keogram, "<img class=\"keogram\" src=\"" + UrlPath(r.keogram) +
                                 "\" alt=\"the keogram\">") +
             "<figcaption>The keogram, one column per recording, left to right: " +
             Link(r.keogram, HtmlText(r.keogram)) + "</figcaption></figure>\n";
    }
    if (!r.video.empty()) {
        s += "<figure class=\"video\">";
        // Only an H.264 video gets a player. Another named codec gets the explanation below in its
        // place, and an empty codec name gets neither, just the link to the file.
        if (r.videoCodec == "h264") {
            s += "<video controls preload=\"metadata\" src=\"" + UrlPath(r.video) + "\"></video>";
        }
        s += "<figcaption>The run video, one frame per recording: " +
             Link(r.video, HtmlText(r.video));
        if (!r.videoCodec.empty() && r.videoCodec != "h264") {
            s += ". Browsers do not play its codec (" + HtmlText(r.videoCodec) +
                 "); <code>--video=h264</code> makes a video that plays here.";
        }
        s += "</figcaption></figure>\n";
    }
    return s + "</div>\n";
}

// The frame of the plots of frames: one point per frame in run order, values from low to
// high upwards.
struct FrameAxes {
    // These are units of the SVG's viewBox, not pixels; the style sheet stretches the plot to the
    // page's width. The margins leave room for the grid's labels on the left, the card numbers
    // above, and the start times and the note below. The plot area is 1000 - 58 - 12 = 930 wide
    // and 270 - 20 - 36 = 214 high.
    static constexpr double kWidth = 1000, kHeight = 270;
    static constexpr double kLeft = 58, kRight = 12, kTop = 20, kBottom = 36;
    std::size_t total = 0;
    double low = 0, high = 0;

    double plotWidth() const { return kWidth - kLeft - kRight; }
    double plotHeight() const { return kHeight - kTop - kBottom; }
    // Needs a total above 0; both plots return before they draw when there are no frames.
    double step() const { return plotWidth() / static_cast<double>(total); }
    // Half a step puts each point in the middle of its slot. With 10 frames a step is 93, so the
    // first point lies at 58 + 46.5 = 104.5 and the bands' edges fall halfway between points.
    double x(std::size_t i) const { return kLeft + (static_cast<double>(i) + 0.5) * step(); }
    double y(double v) const {
        // SVG's y grows downwards, so the value is taken off the bottom edge: low lands at 234 and
        // high at 20. It needs high above low, which PadRange sees to.
        return kTop + plotHeight() - (v - low) / (high - low) * plotHeight();
    }
};

// The plot's element with its class and label, and the horizontal grid lines at round values
// with their labels.
std::string PlotStart(const FrameAxes& a, const char* cls, const char* label) {
    std::string s = "<svg class=\"" + std::string(cls) +
                    "\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " +
                    Fixed(FrameAxes::kWidth, 0) + " " + Fixed(FrameAxes::kHeight, 0) +
                    "\" data-frames=\"" + std::to_string(a.total) +
                    "\" role=\"img\" aria-label=\"" + label + "\">\n";
    const double range = a.high - a.low;
    // Aims at about four intervals, then rounds the step up to 1, 2, 5 or 10 times a power of ten.
    // For the sharpness plot's range of -6 to 106, rough is 28 and magnitude 10; 10 and 20 are too
    // small, so the step is 50 and the lines stand at 0, 50 and 100.
    const double rough = range / 4;
    const double magnitude = std::pow(10.0, std::floor(std::log10(rough)));
    double tick = magnitude;
    for (const double m : {1.0, 2.0, 5.0, 10.0}) {
        if (magnitude * m >= rough) {
            tick = magnitude * m;
            break;
        }
    }
    // As many decimals as the step needs: 0.5 gives ceil(0.30) = 1. PadRange leaves a range of at
    // least 1.12, for which rough is 0.28 and the step 0.5.
    const int decimals = tick >= 1 ? 0 : static_cast<int>(std::ceil(-std::log10(tick)));
    // (+ 0.0 makes a first line at -0 one at 0, labelled "0" rather than "-0".)
    for (double v = std::ceil(a.low / tick) * tick + 0.0; v <= a.high; v += tick) {
        const std::string yy = Fixed(a.y(v), 1);
        s += "<line class=\"grid\" x1=\"" + Fixed(FrameAxes::kLeft, 0) + "\" x2=\"" +
             Fixed(FrameAxes::kWidth - FrameAxes::kRight, 0) + "\" y1=\"" + yy + "\" y2=\"" + yy +
             "\"/>";
        // The text's y is its baseline; 4 units lower brings the middle of the digits to about the
        // height of the line.
        s += "<text x=\"" + Fixed(FrameAxes::kLeft - 6, 0) + "\" y=\"" + Fixed(a.y(v) + 4, 1) +
             "\" text-anchor=\"end\">" + Fixed(v, decimals) + "</text>\n";
    }
    return s;
}

// The band of card k (every other one shaded), whose `count` frames begin at point `at`: its
// boundary with the one before, its number above and its start below, where they fit.
std::string PlotBand(const FrameAxes& a, std::size_t k, const ReportCard& c, std::size_t at,
                     std::size_t count) {
    // The band covers whole slots, so it starts half a step before its first point and ends half a
    // step after its last.
    const double left = FrameAxes::kLeft + static_cast<double>(at) * a.step();
    const double width = static_cast<double>(count) * a.step();
    const double top = FrameAxes::kTop, height = a.plotHeight();
    const std::string number = std::to_string(k + 1);
    std::string s;
    // The shading follows the card's number in the whole list, not the count of bands drawn: cards
    // 2, 4 and so on are shaded, even when a card without frames was skipped between them.
    if (k % 2 == 1) {
        s += "<rect class=\"band\" x=\"" + Fixed(left, 1) + "\" y=\"" + Fixed(top, 0) +
             "\" width=\"" + Fixed(width, 1) + "\" height=\"" + Fixed(height, 0) + "\"/>";
    }
    // The first band begins at the plot's own edge and needs no boundary.
    if (at > 0) {
        s += "<line class=\"boundary\" x1=\"" + Fixed(left, 1) + "\" x2=\"" + Fixed(left, 1) +
             "\" y1=\"" + Fixed(top, 0) + "\" y2=\"" + Fixed(top + height, 0) + "\"/>";
    }
    // The width is in viewBox units. With 1000 frames a step is 0.93, so a card needs 16 frames
    // (14.88) to show its number and 69 (64.17) to show its start time.
    if (width >= 14) {
        s += "<text x=\"" + Fixed(left + width / 2, 1) + "\" y=\"" + Fixed(top - 6, 0) +
             "\" text-anchor=\"middle\">" + number + "</text>";
    }
    const std::string start = ReportTime(c.startTicks);
    if (width >= 64 && !start.empty()) {
        // Characters 11 to 18 of ReportTime's text are its "hh:mm:ss"; a text that is not empty is
        // 22 characters long, so they are there.
        s += "<text x=\"" + Fixed(left + width / 2, 1) + "\" y=\"" + Fixed(top + height + 16, 0) +
             "\" text-anchor=\"middle\">" + start.substr(11, 8) + "</text>";
    }
    return s + "\n";
}

// The tooltip of card k's line.
std::string PlotTitle(std::size_t k, const ReportCard& c, std::size_t count) {
    return "<title>" + std::to_string(k + 1) + ": " + HtmlText(c.name) + ", " +
           std::to_string(count) + " frames</title>";
}

// The note under the plot's points.
std::string PlotAxisNote() {
    return "<text x=\"" + Fixed(FrameAxes::kLeft, 0) + "\" y=\"" +
           Fixed(FrameAxes::kHeight - 4, 0) +
           "\">frames in run order; each band is a recording (its card's number above, its "
           "start in UTC below)</text>\n";
}

// Widens [low, high] to at least 1 and pads it by 6 % on either side.
void PadRange(double* low, double* high) {
    // Frames that share one level would leave a range of 0, by which FrameAxes::y divides and of
    // which PlotStart takes the logarithm. Two ends at 100 become 99.5 and 100.5, and the padding
    // below makes them 99.44 and 100.56.
    if (*high - *low < 1) {
        *low -= 0.5;
        *high += 0.5;
    }
    // Worked out before either end moves, so that both sides get the same margin.
    const double pad = (*high - *low) * 0.06;
    *low -= pad;
    *high += pad;
}

// The plot of every measured frame's mean, in run order.
std::string Plot(const NightReport& r) {
    FrameAxes a;
    bool any = false;
    int resumed = 0;
    // A first pass finds the range and the number of frames, as no point can be placed before both
    // are known.
    for (const ReportCard& c : r.cards) {
        if (c.resumed) ++resumed;
        for (const ReportFrame& f : c.frames) {
            // The flag makes the first frame set both ends. Without it the initial 0 would count
            // as a level, and a night between 500 and 600 would be drawn from 0.
            if (!any || f.mean < a.low) a.low = f.mean;
            if (!any || f.mean > a.high) a.high = f.mean;
            any = true;
        }
        a.total += c.frames.size();
    }
    std::string s = "<h2>Each frame's mean level</h2>\n";
    if (a.total == 0) {
        s += "<p class=\"legend\">No frame was measured";
        if (resumed > 0) s += " (the frames of resumed recordings are not measured again)";
        return s + ".</p>\n";
    }
    PadRange(&a.low, &a.high);
    s += PlotStart(a, "plot", "each frame's mean level");
    // The recordings' bands, boundaries and labels, then their frames.
    std::string lines;
    // SVG paints elements in the order they are written. The bands go straight into the page while
    // lines and marks wait, so that no band covers a line and the marks of left-out frames end up
    // on top.
    std::string marks;
    std::size_t at = 0;
    for (std::size_t k = 0; k < r.cards.size(); ++k) {
        const ReportCard& c = r.cards[k];
        // A card without frames takes up no width, but k still counts it, so the numbers stay
        // those of the cards below.
        if (c.frames.empty()) continue;
        const std::string number = std::to_string(k + 1);
        s += PlotBand(a, k, c, at, c.frames.size());
        lines += "<polyline class=\"frames\" data-card=\"" + number + "\" points=\"";
        for (std::size_t i = 0; i < c.frames.size(); ++i) {
            const std::string px = Fixed(a.x(at + i), 1);
            const std::string py = Fixed(a.y(c.frames[i].mean), 1);
            lines += (i ? " " : "") + px + "," + py;
            // Left-out frames remain points of the line and get a circle as well. The tooltip
            // counts frames from 0, while cards count from 1.
            if (!c.frames[i].used) {
                marks += "<circle class=\"left-out\" data-card=\"" + number + "\" cx=\"" + px +
                         "\" cy=\"" + py + "\" r=\"3.5\"><title>" + number + ": frame " +
                         std::to_string(i) + " left out, mean " + Fixed(c.frames[i].mean, 1) +
                         "</title></circle>";
            }
        }
        lines += "\">" + PlotTitle(k, c, c.frames.size()) + "</polyline>\n";
        // The next card starts where this one ends. The steps have to be the same sizes that were
        // summed into total, or the last band would miss the right edge.
        at += c.frames.size();
    }
    s += lines + marks;
    s += PlotAxisNote();
    s += "</svg>\n<p class=\"legend\">Mean sample value of each frame as read (ADU); <span "
         "class=\"dot\">&#9679;</span> a frame left out of its stack.";
    if (resumed > 0)
        s += " Resumed recordings are not on the plot: their frames were not measured again.";
    return s + "</p>\n";
}

// The plot of every frame's sharpness, when it was measured (--best, --align): each
// recording's frames as a percentage of its sharpest, in run order on the bands of the plot
// of the means, with a dashed line at the least sharp frame folded where some were not. Its
// few styles are the elements' own attributes, so that the style sheet of a page without it
// stays as it was.
std::string SharpnessPlot(const NightReport& r) {
    FrameAxes a;
    bool any = false;
    for (const ReportCard& c : r.cards) {
        any = any || !c.sharpness.empty();
        // The total counts frames, not sharpness values, so that the bands have the same places
        // and widths as in the plot of the means.
        a.total += c.frames.size();
    }
    if (!any || a.total == 0) return "";
    a.low = 0;
    a.high = 100;
    // The fixed scale of 0 to 100 % becomes -6 to 106, which keeps points at either end off the
    // plot's border.
    PadRange(&a.low, &a.high);
    std::string s = "<h2>Each frame's sharpness</h2>\n";
    s += PlotStart(a, "plot sharpness", "each frame's sharpness");
    std::string lines;
    std::string cuts;
    std::size_t at = 0;
    for (std::size_t k = 0; k < r.cards.size(); ++k) {
        const ReportCard& c = r.cards[k];
        if (c.frames.empty()) continue;
        s += PlotBand(a, k, c, at, c.frames.size());
        // The two lists can differ in length, and the loop below reads both. With fewer sharpness
        // values than frames, the line ends early inside its band.
        const std::size_t count = std::min(c.sharpness.size(), c.frames.size());
        if (count > 0) {
            const std::string number = std::to_string(k + 1);
            const double sharpest =
                *std::max_element(c.sharpness.begin(), c.sharpness.begin() + count);
            // A recording whose sharpest frame measures 0 is drawn at 0 %, which avoids a division
            // by zero.
            const auto percent = [&](double v) { return sharpest > 0 ? 100 * v / sharpest : 0; };
            lines += "<polyline class=\"sharpness\" data-card=\"" + number +
                     "\" fill=\"none\" stroke=\"#d2a8ff\" stroke-width=\"1.5\" "
                     "stroke-linejoin=\"round\" points=\"";
            bool allUsed = true;
            double least = 0;
            bool anyUsed = false;
            for (std::size_t i = 0; i < count; ++i) {
                lines += (i ? " " : "") + Fixed(a.x(at + i), 1) + "," +
                         Fixed(a.y(percent(c.sharpness[i])), 1);
                allUsed = allUsed && c.frames[i].used;
                // Finds the lowest sharpness among the frames used; anyUsed tells whether least
                // holds a value yet. For 40, 80 and 60 with the first left out, least is 60, so
                // the dashed line is drawn at 75 %.
                if (c.frames[i].used && (!anyUsed || c.sharpness[i] < least)) {
                    least = c.sharpness[i];
                    anyUsed = true;
                }
            }
            lines += "\">" + PlotTitle(k, c, count) + "</polyline>\n";
            // With every measured frame used there is no cut to show, and with none used there is
            // no least value.
            if (anyUsed && !allUsed) {
                const std::string y = Fixed(a.y(percent(least)), 1);
                // The line spans the slots of the measured frames, from the band's left edge to
                // the end of slot at + count - 1.
                cuts += "<line class=\"cut\" data-card=\"" + number + "\" x1=\"" +
                        Fixed(FrameAxes::kLeft + static_cast<double>(at) * a.step(), 1) +
                        "\" x2=\"" +
                        Fixed(FrameAxes::kLeft + static_cast<double>(at + count) * a.step(), 1) +
                        "\" y1=\"" + y + "\" y2=\"" + y +
                        "\" stroke=\"#ffd166\" stroke-width=\"1.5\" stroke-dasharray=\"5 3\">"
                        "<title>" +
                        number + ": the least sharp frame folded, " + Fixed(percent(least), 1) +
                        " %</title></line>\n";
            }
        }
        // Moves on by the frames, even when the card has no sharpness, so that later bands stay
        // aligned with the plot above.
        at += c.frames.size();
    }
    s += lines + cuts;
    s += PlotAxisNote();
    return s +
           "</svg>\n<p class=\"legend\">Sharpness of each frame (the mean square Laplacian "
           "of the luminance of its 2 &times; 2 cells) as a percentage of its recording's "
           "sharpest; <span style=\"color: #ffd166\">- - -</span> the least sharp frame "
           "folded, where some were not.</p>\n";
}

std::string Card(const ReportCard& c, std::size_t index) {
    const std::string number = std::to_string(index + 1);
    // The classes add up rather than exclude one another: a card with an error that was also not
    // processed carries both.
    std::string s = "<article class=\"card" + std::string(c.error.empty() ? "" : " failed") +
                    (c.resumed ? " resumed" : "") + (c.notProcessed ? " not-processed" : "") +
                    "\" id=\"r" + number + "\">\n";
    if (!c.thumbnail.empty()) {
        // The size attributes let the browser keep the image's place before it has loaded, so that
        // the cards do not jump on a reload.
        std::string img = "<img class=\"thumbnail\" src=\"" + UrlPath(c.thumbnail) + "\" width=\"" +
                          std::to_string(c.thumbnailWidth) + "\" height=\"" +
                          std::to_string(c.thumbnailHeight) + "\" alt=\"" + HtmlText(c.name) +
                          "\">";
        // The thumbnail links to the full picture when there is one, and stands alone otherwise.
        s += c.png.empty() ? img : Link(c.png, img);
        s += "\n";
    }
    s += "<h3><span class=\"num\">" + number + "</span><span class=\"name\">" + HtmlText(c.name) +
         "</span></h3>\n";
    if (!c.error.empty()) s += "<p class=\"error\">" + HtmlText(c.error) + "</p>\n";
    if (c.notProcessed) {
        // Returns early and so has to close the article itself; a thumbnail or error written above
        // stays on the card.
        return s +
               "<p class=\"note\">Not processed: the run ended before it was reached.</p>\n"
               "</article>\n";
    }
    if (c.resumed) {
        s += "<p class=\"note\">Its outputs were up to date: not stacked again, so its frames "
             "were not measured again.</p>\n";
    }
    for (const std::string& note : c.leftOut)
        s += "<p class=\"note left-out\">Left out of the " + HtmlText(note) + ".</p>\n";
    s += "<dl>";
    const std::string start = ReportTime(c.startTicks);
    const std::string end = ReportTime(c.endTicks);
    if (!start.empty()) s += Row("Start", start + " UTC", "start");
    if (!end.empty()) s += Row("End", end + " UTC", "end");
    // 0 is a real count and is shown; a negative one leaves the row out.
    if (c.framesRead >= 0) s += Row("Frames read", std::to_string(c.framesRead), "read");
    if (c.framesUsed >= 0) {
        s += Row("Frames used", std::to_string(c.framesUsed), "used");
    } else if (c.resumed) {
        s += Row("Frames used", "not measured again", "used");
    }
    // Tests whether a level is present, not its value, so a mean of 0 is still shown.
    if (c.meanLevel) s += Row("Mean level", Fixed(*c.meanLevel, 1) + " ADU", "mean");
    if (c.width > 0) {
        s += Row("Size",
                 std::to_string(c.width) + " &times; " + std::to_string(c.height) + ", " +
                     std::to_string(c.depth) + " bits",
                 "size");
    }
    if (!c.instrument.empty()) s += Row("Camera", HtmlText(c.instrument), "camera");
    if (!c.telescope.empty()) s += Row("Telescope", HtmlText(c.telescope), "telescope");
    if (!c.observer.empty()) s += Row("Observer", HtmlText(c.observer), "observer");
    s += "</dl>\n";
    if (!c.png.empty() || !c.fits.empty()) {
        s += "<p class=\"links\">";
        if (!c.png.empty()) s += Link(c.png, "PNG");
        // The dot separates the two links and is needed only when both are there.
        if (!c.png.empty() && !c.fits.empty()) s += " &middot; ";
        if (!c.fits.empty()) s += Link(c.fits, "FITS");
        s += "</p>\n";
    }
    return s + "</article>\n";
}

}  // namespace

std::string ReportTime(std::int64_t ticks) {
    const std::optional<std::string> date = FitsDateFromTicks(ticks);
    // The cut below reads up to character 21, so a shorter date counts as unknown. The fraction is
    // cut, not rounded: 56.789999 s shows as 56.78.
    if (!date || date->size() < 22) return "";
    // "YYYY-MM-DDThh:mm:ss.ffffff" to "YYYY-MM-DD hh:mm:ss.ff".
    return date->substr(0, 10) + " " + date->substr(11, 11);
}

std::string RenderNightReport(const NightReport& r) {
    std::string page =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; img-src "
        "'self'; media-src 'self'; style-src 'unsafe-inline'\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    // Only a page that is still being rewritten reloads itself; the last page of a run leaves this
    // out and so stays still.
    if (r.live) page += "<meta http-equiv=\"refresh\" content=\"60\">\n";
    page += "<meta name=\"generator\" content=\"serfold\">\n";
    page += "<title>serfold: the night of " + HtmlText(r.directory) + "</title>\n";
    page += "<style>" + std::string(kStyle) + "</style>\n</head>\n<body>\n";
    page += "<h1>The night of " + HtmlText(r.directory) + "</h1>\n";
    page += r.live ? "<p class=\"status live\">Watching: this page is rewritten after each "
                     "recording and reloads itself every minute.</p>\n"
                   : "<p class=\"status\">The run has ended.</p>\n";
    page += Summary(r);
    page += Products(r);
    page += Plot(r);
    page += SharpnessPlot(r);
    page += "<h2>Recordings</h2>\n<div class=\"cards\">\n";
    // The index gives each card its number and its id, "r1" for the first, in the same order as
    // the plots' bands.
    for (std::size_t i = 0; i < r.cards.size(); ++i)
        page += Card(r.cards[i], i);
    page += "</div>\n</body>\n</html>\n";
    return page;
}

Status WriteNightReport(const std::string& path, const NightReport& report,
                        TemporaryFiles* temporaries) {
    // The whole page is rendered in memory before the file is touched, and the writer's Status
    // goes back to the caller unchanged.
    const std::string page = RenderNightReport(report);
    return WriteFileAtomically(path, page.data(), page.size(), temporaries);
}
