// The night report's pieces: text made safe for HTML, links, the page rendered from its
// model, and the thumbnails read back by OpenCV.
#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "outputs/html_text.h"
#include "outputs/night_report.h"
#include "outputs/thumbnail.h"
#include "tests/support/test_support.h"

namespace {

// SER ticks of 2026-12-21 20:00:00 UTC.
constexpr std::int64_t k2026 = 639334800000000000LL;

// The search resumes one character past each hit, so overlapping occurrences count too. The match
// is on plain text: a `what` without its closing quote also counts every longer class that begins
// the same way, which the card counts below rely on.
std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// One row of the table below: `bytes` goes in, `shown` must come out, and `what` is printed on
// failure to tell which row broke.
struct TextCase {
    const char* what;
    std::string bytes;
    std::string shown;
};

// Each byte that is not part of a valid sequence gets its own U+FFFD (EF BF BD). The cut-off pair
// E2 82 therefore gives two of them, and the surrogate ED A0 80 gives three.
TEST(HtmlText, DisplayTextKeepsUtf8AndReplacesWhatIsNot) {
    // Some literals are split on purpose. A hex escape takes in every hex digit after it, so
    // "\x8A" followed directly by "b" would be read as one escape. The NUL is appended as a char
    // because a string built from a literal ends at the first NUL. Control byte 0A becomes U+240A
    // (E2 90 8A), and 7F becomes U+2421.
    const std::vector<TextCase> cases = {
        {"plain", "M31_imx585.ser", "M31_imx585.ser"},
        {"two, three and four bytes", "\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x8C\x99",
         "\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x8C\x99"},
        {"a stray continuation byte", "a\x80z", "a\xEF\xBF\xBDz"},
        {"Latin-1", "caf\xE9.ser", "caf\xEF\xBF\xBD.ser"},
        {"an overlong slash", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"a sequence cut short at the end", "x\xE2\x82", "x\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"a sequence cut short by ASCII", "\xE2\x82z", "\xEF\xBF\xBD\xEF\xBF\xBDz"},
        {"a surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"F5 and up", "\xF5\xFF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"controls as their pictures", std::string("a\nb\tc\rd\x7F") + '\0' + "e",
         "a\xE2\x90\x8A"
         "b\xE2\x90\x89"
         "c\xE2\x90\x8D"
         "d\xE2\x90\xA1\xE2\x90\x80"
         "e"},
    };
    for (const TextCase& c : cases)
        EXPECT_EQ(DisplayText(c.bytes), c.shown) << c.what;
}

// HtmlText is expected to do DisplayText's replacements as well as the escaping, which the run
// over every byte value checks.
TEST(HtmlText, HtmlTextLeavesNoMarkup) {
    EXPECT_EQ(HtmlText("<script>alert(1)</script>"), "&lt;script&gt;alert(1)&lt;/script&gt;");
    EXPECT_EQ(HtmlText("a \"q\" & 'b'"), "a &quot;q&quot; &amp; &#39;b&#39;");
    // Text that already looks escaped is escaped again, so the reader sees exactly the characters
    // of the name.
    EXPECT_EQ(HtmlText("&amp;"), "&amp;amp;");
    // Whatever the bytes, nothing that a parser would take as a tag or an attribute's end.
    std::string all;
    // The counter is an int because a char could never reach 256 and the loop would not end.
    for (int b = 0; b < 256; ++b)
        all += static_cast<char>(b);
    // In ascending order no lead byte is followed by a continuation byte, so every byte from 80 up
    // is invalid here and has to be replaced. Doubling the string also puts FF right before 00.
    const std::string safe = HtmlText(all + all);
    EXPECT_EQ(safe.find_first_of("<>\"'"), std::string::npos);
    EXPECT_EQ(DisplayText(safe), safe);  // valid UTF-8, no control characters
}

// The slash stays as a separator while a colon is encoded, as otherwise "c:" could be read as a
// scheme. Bytes are encoded as they are, without the U+FFFD replacement: the lone E9 becomes %E9,
// so the link still names the real file.
TEST(HtmlText, UrlPathEncodesEachByteOfAComponent) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"night_avr.png", "night_avr.png"},
        {"night_thumbs/a b.jpg", "night_thumbs/a%20b.jpg"},
        {"100%#?.png", "100%25%23%3F.png"},
        {"c:d.png", "c%3Ad.png"},  // not a scheme
        {"<img src=x onerror=alert(1)>.png", "%3Cimg%20src%3Dx%20onerror%3Dalert%281%29%3E.png"},
        {"\"q\" & 'a'.png", "%22q%22%20%26%20%27a%27.png"},
        {"caf\xC3\xA9\n\xE9.png", "caf%C3%A9%0A%E9.png"},
        {"~a-b_c.d", "~a-b_c.d"},
    };
    for (const auto& [path, url] : cases)
        EXPECT_EQ(UrlPath(path), url) << path;
}

// A tick is 100 ns: 600000000 ticks are one minute and 1234567 are 0.1234567 s, shown as .12. Zero
// and negative ticks stand for no timestamp and give an empty string.
TEST(NightReport, ReportTime) {
    EXPECT_EQ(ReportTime(k2026), "2026-12-21 20:00:00.00");
    EXPECT_EQ(ReportTime(k2026 + 1234567 + 600000000LL), "2026-12-21 20:01:00.12");
    EXPECT_EQ(ReportTime(0), "");
    EXPECT_EQ(ReportTime(-5), "");
}

// Builds a stacked card whose file names follow from `name`, which must end in a three-letter
// extension: "a.ser" gives "a.png", "a.fts" and "night_thumbs/a.jpg". The frame counts are derived
// from `frames`, so they can't disagree with the list.
ReportCard Card(const std::string& name, std::vector<ReportFrame> frames, std::int64_t start) {
    ReportCard c;
    c.name = name;
    c.png = name.substr(0, name.size() - 3) + "png";
    c.fits = name.substr(0, name.size() - 3) + "fts";
    c.thumbnail = "night_thumbs/" + name.substr(0, name.size() - 3) + "jpg";
    c.thumbnailWidth = 320;
    c.thumbnailHeight = 240;
    c.width = 640;
    c.height = 480;
    c.depth = 12;
    c.startTicks = start;
    // 50000 ticks are 5 ms, too short to show in the hundredths that the page prints.
    c.endTicks = start + 50000;
    c.framesRead = static_cast<std::int64_t>(frames.size());
    c.framesUsed = 0;
    for (const ReportFrame& f : frames)
        c.framesUsed += f.used ? 1 : 0;
    c.meanLevel = 231.25;
    // The move comes last because both counts above still read the list.
    c.frames = std::move(frames);
    return c;
}

// The model most page tests start from, with one card of each kind: stacked with a frame left out,
// failed, stacked with a name full of markup characters, and resumed. The starts are 0, 1 and 2
// hours after k2026 (36000000000 ticks are one hour). Changing a value here changes the literal
// strings and counts expected below.
NightReport Night() {
    NightReport r;
    r.directory = "/data/night/2026-12-21";
    r.modeText = "sl";
    r.mode = StackMode::kMax;
    r.options = "--report --keogram";
    r.keogram = "keogram_sl.png";
    r.video = "out_sl.mp4";
    r.startedUnix = 1766347200;
    r.writtenUnix = 1766347260;
    r.runSeconds = 60.4;
    r.cards.push_back(Card("a.ser", {{230, true}, {231, true}, {900, false}}, k2026));
    // Only the name and the error are set; everything else keeps its default, so this card brings
    // no times and no frames to the totals.
    ReportCard failed;
    failed.name = "b.ser";
    failed.error = "image read error: frame 3 of 4 needs 8 bytes";
    r.cards.push_back(failed);
    r.cards.push_back(Card("c <b>&\"'.ser", {{210, true}, {212, true}}, k2026 + 36000000000LL));
    ReportCard resumed = Card("d.ser", {}, k2026 + 72000000000LL);
    resumed.resumed = true;
    // -1 marks a count that isn't known. It must stay out of the sums: added in, the page would
    // say 3 used instead of 4.
    resumed.framesUsed = -1;
    resumed.meanLevel.reset();
    r.cards.push_back(resumed);
    return r;
}

// The points of the page's polylines, in order.
std::vector<std::string> PlotPoints(const std::string& page) {
    // The points of all polylines end up in one list, so a test must know how many each card
    // contributes. With Night() indices 0 to 2 are a.ser and 3 to 4 the third card.
    std::vector<std::string> points;
    // The regex needs a name of its own because the iterator keeps a pointer to it; a temporary
    // would be gone after the first match.
    const std::regex polyline("<polyline[^>]* points=\"([^\"]*)\"");
    for (auto it = std::sregex_iterator(page.begin(), page.end(), polyline);
         it != std::sregex_iterator(); ++it) {
        const std::string list = (*it)[1];
        std::size_t start = 0;
        while (start < list.size()) {
            std::size_t end = list.find(' ', start);
            // The last point has no space after it, so the end of the list closes it. `start` then
            // moves past the end and the loop stops.
            if (end == std::string::npos) end = list.size();
            points.push_back(list.substr(start, end - start));
            start = end + 1;
        }
    }
    return points;
}

TEST(NightReport, PageHoldsTheNight) {
    const std::string page = RenderNightReport(Night());
    // rfind with position 0 can only match at the very start, so this reads as "starts with".
    EXPECT_EQ(page.rfind("<!DOCTYPE html>\n", 0), 0u);
    EXPECT_EQ(Count(page, "http-equiv=\"refresh\""), 0u);
    EXPECT_EQ(Count(page, "<script"), 0u);
    // No script may run on the page, whatever it holds.
    EXPECT_NE(page.find("content=\"default-src 'none'; img-src 'self';"), std::string::npos);
    // The cards in order, the failed one with its error, the resumed one with its note.
    const std::size_t a = page.find("<span class=\"name\">a.ser</span>");
    const std::size_t b = page.find("<span class=\"name\">b.ser</span>");
    const std::size_t c = page.find("<span class=\"name\">c &lt;b&gt;&amp;&quot;&#39;.ser</span>");
    const std::size_t d = page.find("<span class=\"name\">d.ser</span>");
    // These must be fatal. npos is the largest size_t, so a missing last card would still pass the
    // order check that follows.
    ASSERT_NE(a, std::string::npos);
    ASSERT_NE(b, std::string::npos);
    ASSERT_NE(c, std::string::npos);
    ASSERT_NE(d, std::string::npos);
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_LT(c, d);
    // The open-ended pattern takes in "card", "card failed" and "card resumed", hence all four.
    EXPECT_EQ(Count(page, "<article class=\"card"), 4u);
    EXPECT_EQ(Count(page, "<article class=\"card failed\""), 1u);
    EXPECT_NE(page.find("<p class=\"error\">image read error: frame 3 of 4 needs 8 bytes</p>"),
              std::string::npos);
    EXPECT_NE(page.find("<article class=\"card resumed\""), std::string::npos);
    EXPECT_NE(page.find("not measured again"), std::string::npos);
    // Links percent-encoded, text escaped.
    EXPECT_NE(page.find("href=\"c%20%3Cb%3E%26%22%27.png\""), std::string::npos);
    EXPECT_NE(page.find("src=\"night_thumbs/c%20%3Cb%3E%26%22%27.jpg\""), std::string::npos);
    // The third card's name holds this tag, so a single place on the page that forgot to escape it
    // would show up here.
    EXPECT_EQ(page.find("<b>"), std::string::npos);
    // The products that were made, and no night stack, which was not.
    EXPECT_NE(page.find("src=\"keogram_sl.png\""), std::string::npos);
    EXPECT_NE(page.find("href=\"out_sl.mp4\""), std::string::npos);
    EXPECT_EQ(page.find("night_sl"), std::string::npos);
    // The summary.
    EXPECT_NE(page.find("4 (2 stacked, 1 resumed, 1 failed)"), std::string::npos);
    EXPECT_NE(page.find("5 read, 4 used"), std::string::npos);
    EXPECT_NE(page.find("2026-12-21 20:00:00.00 to 2026-12-21 22:00:00.00 (2 h 00 min)"),
              std::string::npos);
    EXPECT_NE(page.find("took 1 min 00 s"), std::string::npos);
    // One point per frame measured, one mark per frame left out, a boundary between the two
    // recordings on the plot.
    EXPECT_EQ(PlotPoints(page).size(), 5u);
    EXPECT_NE(page.find("data-frames=\"5\""), std::string::npos);
    EXPECT_EQ(Count(page, "<circle class=\"left-out\""), 1u);
    EXPECT_EQ(Count(page, "<line class=\"boundary\""), 1u);
}

TEST(NightReport, PlotPointsFollowTheMeans) {
    NightReport r = Night();
    const std::string page = RenderNightReport(r);
    const std::vector<std::string> points = PlotPoints(page);
    // Fatal, since the indices below would otherwise read past the end.
    ASSERT_EQ(points.size(), 5u);
    std::vector<double> xs;
    std::vector<double> ys;
    // Each point is "x,y"; stod takes the part before the comma as x and the part after it as y.
    for (const std::string& p : points) {
        xs.push_back(std::stod(p.substr(0, p.find(','))));
        ys.push_back(std::stod(p.substr(p.find(',') + 1)));
    }
    for (std::size_t i = 1; i < xs.size(); ++i)
        EXPECT_LT(xs[i - 1], xs[i]);  // run order, left to right
    // SVG's y grows downwards: the bright frame (900) highest, 210 lowest.
    EXPECT_LT(ys[2], ys[1]);
    EXPECT_LT(ys[1], ys[0]);
    EXPECT_GT(ys[3], ys[0]);
    EXPECT_LT(ys[4], ys[3]);
}

TEST(NightReport, SharpnessPlotOnlyWhenMeasured) {
    NightReport r = Night();
    const std::string plain = RenderNightReport(r);
    // Without measurements the word must not appear at all, not even as a class or a style.
    EXPECT_EQ(Count(plain, "sharpness"), 0u);
    // Card 1 folded its two sharpest frames of three, card 3 all of its two.
    r.cards[0].sharpness = {10, 40, 20};
    r.cards[0].frames = {{230, true}, {231, true}, {900, false}};
    r.cards[2].sharpness = {5, 5};
    const std::string page = RenderNightReport(r);
    // The plot of the means is as it was, the sharpness' follows it.
    const std::size_t means = page.find("<h2>Each frame's mean level</h2>");
    const std::size_t sharpness = page.find("<h2>Each frame's sharpness</h2>");
    ASSERT_NE(means, std::string::npos);
    ASSERT_NE(sharpness, std::string::npos);
    // Compared byte for byte up to the new heading, so adding sharpness can't disturb anything
    // that comes before it.
    EXPECT_EQ(page.substr(0, sharpness), plain.substr(0, sharpness));
    EXPECT_EQ(Count(page, "<svg class=\"plot sharpness\""), 1u);
    EXPECT_EQ(Count(page, "<polyline class=\"sharpness\""), 2u);
    // Against each recording's sharpest: card 1's 40 at the top (100 %), its 10 a quarter up.
    const std::vector<std::string> points = PlotPoints(page.substr(sharpness));
    ASSERT_EQ(points.size(), 5u);
    std::vector<double> ys;
    for (const std::string& p : points)
        ys.push_back(std::stod(p.substr(p.find(',') + 1)));
    EXPECT_LT(ys[1], ys[2]);
    EXPECT_LT(ys[2], ys[0]);
    EXPECT_DOUBLE_EQ(ys[3], ys[1]);  // card 3's frames are both its sharpest
    EXPECT_DOUBLE_EQ(ys[4], ys[1]);
    // Card 1's values are 10/40 = 25 %, 40/40 = 100 % and 20/40 = 50 %, so its points lie 75 and
    // 50 percent below the top. Dividing each distance by its percentage must give the same height
    // per percent, which shows the scale is linear without fixing the plot's size. The tolerance
    // allows for rounded coordinates.
    EXPECT_NEAR((ys[0] - ys[1]) / 75, (ys[2] - ys[1]) / 50, 0.01);  // 25 % and 50 %
    // The line at the least sharp frame folded, where some were not: card 1 only.
    EXPECT_EQ(Count(page, "<line class=\"cut\""), 1u);
    EXPECT_NE(page.find("1: the least sharp frame folded, 25.0 %"), std::string::npos);
}

// The lowest mean is 0, which puts a grid line at zero. A value a hair below zero would be printed
// as "-0" when rounded to no decimals.
TEST(NightReport, AGridLineAtZeroReadsZero) {
    NightReport r = Night();
    r.cards[0].frames = {{0, true}, {4, true}, {10, true}};
    const std::string page = RenderNightReport(r);
    EXPECT_NE(page.find("text-anchor=\"end\">0</text>"), std::string::npos);
    EXPECT_EQ(page.find(">-0</text>"), std::string::npos);
}

TEST(NightReport, LivePageReloadsItself) {
    NightReport r = Night();
    r.live = true;
    const std::string page = RenderNightReport(r);
    EXPECT_EQ(Count(page, "<meta http-equiv=\"refresh\" content=\"60\">"), 1u);
    // A live page says "running for" where a finished one says "took".
    EXPECT_NE(page.find("running for 1 min 00 s"), std::string::npos);
}

// The video plays in the page when browsers play its codec; otherwise the page says how to
// get one that does.
TEST(NightReport, VideoInThePageOnlyWhenBrowsersPlayIt) {
    NightReport r = Night();
    // The markup characters in the name check that the player's address and the link are both
    // percent-encoded.
    r.video = "out <sl>.mp4";
    r.videoCodec = "h264";
    std::string page = RenderNightReport(r);
    EXPECT_EQ(Count(page, "<video controls preload=\"metadata\" src=\"out%20%3Csl%3E.mp4\">"), 1u);
    EXPECT_NE(page.find("href=\"out%20%3Csl%3E.mp4\""), std::string::npos);
    EXPECT_EQ(page.find("--video=h264"), std::string::npos);

    // With a codec browsers don't play, the player goes but the link to the file must stay, along
    // with the hint.
    r.videoCodec = "mp4v";
    page = RenderNightReport(r);
    EXPECT_EQ(page.find("<video"), std::string::npos);
    EXPECT_NE(page.find("href=\"out%20%3Csl%3E.mp4\""), std::string::npos);
    EXPECT_NE(page.find("Browsers do not play its codec (mp4v); <code>--video=h264</code> makes "
                        "a video that plays here."),
              std::string::npos);
}

// With no cards at all, the summary still has to print its zeros and its "not known" text, and no
// empty plot or card may be left on the page.
TEST(NightReport, EmptyNight) {
    NightReport r;
    r.directory = "night";
    const std::string page = RenderNightReport(r);
    EXPECT_NE(page.find("No frame was measured"), std::string::npos);
    EXPECT_NE(page.find("0 (0 stacked, 0 resumed, 0 failed)"), std::string::npos);
    EXPECT_NE(page.find("not known (no recording has timestamps)"), std::string::npos);
    EXPECT_EQ(page.find("<svg"), std::string::npos);
    EXPECT_EQ(page.find("<article"), std::string::npos);
}

TEST(NightReport, WrittenAtomically) {
    ScratchDir dir;
    const std::string path = dir / "night.html";
    // An existing page is put there first, so the write has to replace a file and not merely
    // create one.
    WriteFileBytes(path, "old page");
    ASSERT_TRUE(WriteNightReport(path, Night()).ok());
    // Comparing with a second rendering works only while the page depends on the model alone;
    // reading the clock inside RenderNightReport would break this.
    EXPECT_EQ(ReadFileBytes(path), RenderNightReport(Night()));
    // The directory doesn't exist, and the write must report that instead of creating it.
    const Status failed = WriteNightReport(dir / "missing/night.html", Night());
    EXPECT_EQ(failed.code(), StatusCode::kWriteError);
}

TEST(Thumbnail, ShrinksToAtMost320PixelsWide) {
    ScratchDir dir;
    struct Case {
        cv::Size size;
        int type;
        cv::Size expected;
    };
    // The height is scaled by the same factor and rounded: 3 * 320 / 321 is 2.99 and must give 3,
    // not 2. It never falls below one row: 1 * 320 / 2000 is 0.16 and gives 1. An image narrower
    // than 320 is not enlarged, and a single-channel one stays single-channel.
    const Case cases[] = {
        {{640, 480}, CV_8UC3, {320, 240}}, {{1920, 1080}, CV_8UC3, {320, 180}},
        {{321, 3}, CV_8UC3, {320, 3}},     {{2000, 1}, CV_8UC3, {320, 1}},
        {{200, 150}, CV_8UC3, {200, 150}}, {{640, 480}, CV_8UC1, {320, 240}},
    };
    for (const Case& c : cases) {
        cv::Mat image(c.size, c.type);
        cv::randu(image, 0, 256);
        // Noise fills the image first, then the left half is set to a flat 200, so a wrong region
        // or a mirrored image would give a clearly different mean.
        image(cv::Rect(0, 0, c.size.width / 2, c.size.height)).setTo(cv::Scalar::all(200));
        const std::string path = dir / "t.jpg";
        cv::Size size;
        ASSERT_TRUE(WriteThumbnail(image, path, &size).ok()) << c.size;
        EXPECT_EQ(size, c.expected) << c.size;
        // IMREAD_UNCHANGED keeps the channel count of the file; the default mode would turn the
        // grey image into three channels and fail the check below.
        const cv::Mat back = cv::imread(path, cv::IMREAD_UNCHANGED);
        ASSERT_FALSE(back.empty()) << c.size;
        EXPECT_EQ(back.size(), c.expected) << c.size;
        EXPECT_EQ(back.channels(), image.channels()) << c.size;
        // The bright left half stays bright.
        if (c.expected.width >= 8) {
            // Only the left quarter is averaged, well away from the edge at the middle where
            // resizing and JPEG blocks mix in the noise. The tolerance of 12 leaves room for lossy
            // compression.
            const cv::Scalar left =
                cv::mean(back(cv::Rect(0, 0, c.expected.width / 4, c.expected.height)));
            EXPECT_NEAR(left[0], 200, 12) << c.size;
        }
    }
    cv::Size size;
    // An empty image and a missing directory are both reported through the status, as a write
    // error and not as an exception.
    EXPECT_EQ(WriteThumbnail(cv::Mat(), dir / "e.jpg", &size).code(), StatusCode::kWriteError);
    EXPECT_EQ(WriteThumbnail(cv::Mat(4, 4, CV_8UC3), dir / "no/t.jpg", &size).code(),
              StatusCode::kWriteError);
}

}  // namespace
