"""The night report (--report) of real runs, opened in headless Chromium.

- Page: a generated night (small recordings, one cut short and skipped with --keep-going, one
  whose frames are partly left out by --max-mean and one whose frames all are; --night-stack
  --keogram --frame-stats):
  every image of the page loads, every link is relative and names a file that exists, the
  plot has one point per frame of --frame-stats' table and one red mark per frame left out,
  the cards are in run order with the table's counts and means, the failed one shows its
  error, and a screenshot of the page is not blank.
- Escaping: recordings whose names and header texts hold markup, quotes, ampersands, a line
  break and bytes that are not UTF-8: the DOM holds no element or attribute that they made,
  each shows as typed (a line break as U+240A, a byte that is not UTF-8 as U+FFFD), and
  their thumbnails and links reach their files.
- Unchanged: without --report no page and no thumbnails are written, and with it every
  other output and console line is byte for byte that of the run without it.
- Watch: during a watch the page is rewritten after each recording, always whole, and reloads
  itself every minute; the page left when the watch ends does not.
- Resume: a resumed run's page shows the resumed recordings with their thumbnails from their
  PNG files and says that their frames were not measured again.
- Omissions: a recording of another size carries on its card that the night stack and the
  keogram leave it out, and the summary counts it; after a failure that ends the run, the
  recordings never reached have cards that say so, and the summary counts them.
- Sharpness: with --best and --align, a plot of each frame's sharpness below that of the
  means, one line per recording whose points follow --frame-stats' sharpness column, and a
  dashed line at the least sharp frame folded; a page without them has no such plot.
- Unwritable: a recording whose PNG file this run cannot write (an earlier one made
  immutable) has no link to that file on the page, which is read with Python's HTML parser;
  its FITS file and the other recording's files are linked.

The Chromium parts skip when no Chromium is installed (CHROMIUM names another binary) or
when it cannot start here, the unwritable PNG file where chattr +i is refused (not root, or a
file system without it).

usage: report_test.py SERFOLD SERGEN PART [unittest arguments]
"""

import csv
import functools
import html.parser
import os
import re
import shutil
import subprocess
import sys
import time
import unittest
import urllib.parse

import cv2
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import headless_chromium  # noqa: E402

import e2e  # noqa: E402
from e2e import read, sergen  # noqa: E402

CHROMIUM = headless_chromium.find_chromium()


def needs_chromium(test):
    """Skips the test, with the reason, where headless Chromium cannot be used."""
    @functools.wraps(test)
    def run(self, *args, **kwargs):
        reason = headless_chromium.cannot_start(CHROMIUM)
        if reason:
            self.skipTest(reason)
        return test(self, *args, **kwargs)
    return run


# SER ticks of 2026-12-21 20:00:00 UTC, and of an hour.
T0 = 639334800000000000
HOUR = 36000000000


def serfold(*args):
    """A run's status and its output as bytes: the names here are not all UTF-8."""
    return e2e.serfold(*args, text=False)


def file_url(path):
    return "file://" + urllib.parse.quote(os.path.abspath(path).encode())


def shown(name_bytes):
    """A name as the page shows it: invalid UTF-8 as U+FFFD, controls as their pictures."""
    text = name_bytes.decode("utf-8", "replace")
    return "".join(chr(0x2400 + ord(c)) if ord(c) < 0x20 else ("\u2421" if c == "\x7f" else c)
                   for c in text)


# What the page's own markup is made of; anything else was made by a name.
PAGE_TAGS = {"html", "head", "meta", "title", "style", "body", "h1", "h2", "h3", "p", "dl",
             "dt", "dd", "div", "figure", "figcaption", "a", "img", "code", "span", "article",
             "svg", "line", "text", "rect", "polyline", "circle", "video"}

INSPECT = r"""(() => {
  const text = (e, sel) => { const f = e.querySelector(sel); return f ? f.textContent : null; };
  return {
    images: Array.from(document.images).map(i => ({src: i.getAttribute('src'), url: i.src,
        complete: i.complete, width: i.naturalWidth, cls: i.className})),
    links: Array.from(document.links).map(a => ({href: a.getAttribute('href'), url: a.href})),
    tags: Array.from(new Set(Array.from(document.querySelectorAll('*'))
        .map(e => e.tagName.toLowerCase()))),
    handlers: Array.from(document.querySelectorAll('*')).flatMap(e =>
        Array.from(e.attributes).filter(a => a.name.startsWith('on')).map(a => a.name)),
    scripts: document.scripts.length,
    refresh: Array.from(document.querySelectorAll('meta[http-equiv=refresh]'))
        .map(m => m.content),
    cards: Array.from(document.querySelectorAll('article.card')).map(c => ({
        cls: c.className, name: text(c, '.name'), read: text(c, 'dd.read'),
        used: text(c, 'dd.used'), mean: text(c, 'dd.mean'), start: text(c, 'dd.start'),
        end: text(c, 'dd.end'), error: text(c, '.error'), note: text(c, '.note'),
        camera: text(c, 'dd.camera'), telescope: text(c, 'dd.telescope'),
        observer: text(c, 'dd.observer'), thumbnail: !!c.querySelector('img.thumbnail'),
        omitted: Array.from(c.querySelectorAll('.left-out')).map(n => n.textContent)})),
    plot: Array.from(document.querySelectorAll('svg.plot polyline')).map(p => ({
        card: p.dataset.card, points: p.points.numberOfItems})),
    sharpness: Array.from(document.querySelectorAll('svg.sharpness polyline')).map(p => ({
        card: p.dataset.card,
        ys: Array.from({length: p.points.numberOfItems}, (_, i) => p.points.getItem(i).y)})),
    cuts: Array.from(document.querySelectorAll('svg.sharpness line.cut')).map(l => ({
        card: l.dataset.card, y: l.y1.baseVal.value})),
    leftOut: Array.from(document.querySelectorAll('svg.plot circle.left-out'))
        .map(c => c.dataset.card),
    summary: Object.fromEntries(Array.from(document.querySelectorAll('dl.summary dd'))
        .map(d => [d.className, d.textContent])),
    title: document.title,
    heading: text(document, 'h1'),
  };
})()"""


def inspect(page, screenshot=None):
    """What Chromium makes of the page, and its screenshot's pixels when asked for."""
    with headless_chromium.Chromium(CHROMIUM) as browser:
        browser.open(file_url(page))
        found = browser.evaluate(INSPECT)
        if screenshot:
            with open(screenshot, "wb") as f:
                f.write(browser.screenshot())
    return found


class CardLinks(html.parser.HTMLParser):
    """The links of each card of a page: cards, {recording's name: set of hrefs}."""

    def __init__(self, page):
        super().__init__()
        self.cards, self.card, self.in_name = {}, None, False
        self.feed(page)
        self.close()

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "article" and "card" in (attrs.get("class") or "").split():
            self.card = {"name": "", "links": set()}
        elif self.card is not None and tag == "a":
            self.card["links"].add(attrs.get("href"))
        elif self.card is not None and tag == "span" and attrs.get("class") == "name":
            self.in_name = True

    def handle_endtag(self, tag):
        if tag == "span":
            self.in_name = False
        elif tag == "article" and self.card is not None:
            self.cards[self.card["name"]] = self.card["links"]
            self.card = None

    def handle_data(self, data):
        if self.in_name:
            self.card["name"] += data


def url_path(url):
    """The file a file:// URL names, as bytes."""
    parsed = urllib.parse.urlparse(url)
    assert parsed.scheme == "file", url
    return urllib.parse.unquote_to_bytes(parsed.path)


class Report(unittest.TestCase):
    def setUp(self):
        self.dir = e2e.scratch_dir(self, "serfold-report-")
        self.night = os.path.join(self.dir, "night")
        os.mkdir(self.night)

    def p(self, name):
        return os.path.join(self.night, name)

    def check_links_and_images(self, found, page):
        html = read(page).decode()
        # Relative links only, and nothing from the network.
        for value in re.findall(r'(?:href|src)="([^"]*)"', html):
            self.assertRegex(value, r"^[A-Za-z0-9%._~-][A-Za-z0-9%._~/-]*$")
        # (Text may hold anything escaped; no attribute may name another place.)
        self.assertEqual({v for v in re.findall(r'[a-z-]+="([^"]*)"', html) if ":" in v and
                          "/" in v}, {"http://www.w3.org/2000/svg"})
        for item in found["images"] + found["links"]:
            self.assertTrue(item["url"].startswith("file:///"), item)
        self.assertTrue(found["images"])
        for image in found["images"]:
            self.assertTrue(image["complete"] and image["width"] > 0, image)
            self.assertTrue(os.path.isfile(url_path(image["url"])), image)
        self.assertTrue(found["links"])
        for link in found["links"]:
            self.assertTrue(os.path.isfile(url_path(link["url"])), link)
        for image in found["images"]:
            if image["cls"] == "thumbnail":
                data = np.frombuffer(read(url_path(image["url"])), np.uint8)
                self.assertLessEqual(cv2.imdecode(data, cv2.IMREAD_UNCHANGED).shape[1], 320)

    @needs_chromium
    def test_page(self):
        # Three fields of 8 bits (means near 16), one cut short, and a ramp whose frame means
        # climb by one a frame (127.5, 128.5, ...), of which --max-mean leaves out the last.
        sergen(self.p("f1.ser"), 96, 72, 8, 6, 1, "--pattern", "night", "--date-utc", T0,
               "--instrument", "ZWO ASI462MC", "--observer", "A. Observer")
        sergen(self.p("f2.ser"), 96, 72, 8, 9, 2, "--pattern", "night", "--date-utc", T0 + HOUR)
        sergen(self.p("f3_cut.ser"), 96, 72, 8, 5, 3, "--pattern", "night", "--date-utc",
               T0 + 2 * HOUR, "--cut", 500)
        sergen(self.p("f4_ramp.ser"), 16, 16, 12, 7, 4, "--pattern", "ramp", "--date-utc",
               T0 + 3 * HOUR)
        sergen(self.p("f5.ser"), 96, 72, 8, 4, 5, "--pattern", "night", "--no-trailer")
        # Dawn: every frame above --max-mean, so no outputs, but its frames are on the plot.
        sergen(self.p("f6_dawn.ser"), 96, 72, 8, 3, 6, "--pattern", "const=200", "--date-utc",
               T0 + 4 * HOUR)
        table = os.path.join(self.dir, "stats.csv")
        status, out, err = serfold("--keep-going", "--night-stack", "--keogram", "--report",
                                   "--max-mean=131", "--frame-stats=" + table, 96, 72,
                                   self.night, "sl")
        self.assertEqual(status, 1, err)
        names = ["f1.ser", "f2.ser", "f3_cut.ser", "f4_ramp.ser", "f5.ser", "f6_dawn.ser"]
        self.assertEqual([line for line in out.decode().split("\n") if line.startswith(self.night)],
                         [self.p(n) for n in names])

        page = self.p("night.html")
        shot = os.path.join(self.dir, "shot.png")
        found = inspect(page, shot)
        self.check_links_and_images(found, page)
        self.assertEqual(found["scripts"], 0)
        self.assertEqual(found["refresh"], [])
        classes = sorted(i["cls"] for i in found["images"])
        self.assertEqual(classes, ["keogram", "stack"] + ["thumbnail"] * 4)
        self.assertIn("out_sl.mp4", [link["href"] for link in found["links"]])

        with open(table, newline="") as f:
            rows = list(csv.DictReader(f))
        per = {}
        for row in rows:
            per.setdefault(os.path.basename(row["recording"]), []).append(row)
        cards = found["cards"]
        self.assertEqual([c["name"] for c in cards], names)
        for card in cards:
            if card["name"] == "f3_cut.ser":
                self.assertIn("failed", card["cls"])
                self.assertRegex(card["error"], r"^image read error: frame \d+ of 5 needs")
                self.assertFalse(card["thumbnail"])
                continue
            if card["name"] == "f6_dawn.ser":
                self.assertIn("failed", card["cls"])
                self.assertEqual(card["error"], "all 3 frames were left out; no outputs")
                self.assertEqual((card["read"], card["used"], card["mean"]), ("3", "0", None))
                self.assertFalse(card["thumbnail"])
                continue
            frames = per[card["name"]]
            used = [float(r["mean"]) for r in frames if r["used"] == "1"]
            self.assertEqual(card["read"], str(len(frames)), card)
            self.assertEqual(card["used"], str(len(used)), card)
            self.assertEqual(card["mean"], "%.1f ADU" % (sum(used) / len(used)), card)
            self.assertTrue(card["thumbnail"], card)
            self.assertIsNone(card["error"])
        self.assertEqual(per["f4_ramp.ser"][-1]["used"], "0")
        self.assertEqual(cards[0]["start"], "2026-12-21 20:00:00.00 UTC")
        self.assertEqual(cards[0]["end"], "2026-12-21 20:00:00.05 UTC")
        self.assertEqual(cards[0]["camera"], "ZWO ASI462MC")
        self.assertEqual(cards[0]["observer"], "A. Observer")
        self.assertEqual(cards[3]["start"], "2026-12-21 23:00:00.00 UTC")
        self.assertIsNone(cards[4]["start"])  # no trailer, no header time

        # One point per frame of the table, recording by recording; one mark per frame left
        # out, on its recording's band.
        self.assertEqual([(p["card"], p["points"]) for p in found["plot"]],
                         [(str(names.index(n) + 1), len(per[n])) for n in names if n in per])
        self.assertEqual(sum(p["points"] for p in found["plot"]), len(rows))
        self.assertEqual(sorted(found["leftOut"]),
                         sorted(str(names.index(os.path.basename(r["recording"])) + 1)
                                for r in rows if r["used"] == "0"))
        self.assertGreater(len(found["leftOut"]), 0)
        self.assertEqual((found["sharpness"], found["cuts"]), ([], []))  # not measured

        summary = found["summary"]
        self.assertEqual(summary["recordings"], "6 (4 stacked, 0 resumed, 2 failed)")
        self.assertEqual(summary["frames"], "%d read, %d used" % (
            len(rows), sum(r["used"] == "1" for r in rows)))
        self.assertEqual(summary["span"],
                         "2026-12-21 20:00:00.00 to 2026-12-22 00:00:00.02 (4 h 00 min)")
        self.assertEqual(summary["directory"], self.night)
        self.assertIn("--report", summary["options"])

        picture = cv2.imread(shot)
        self.assertIsNotNone(picture)
        self.assertGreaterEqual(picture.shape[1], 1000)
        self.assertGreater(picture.shape[0], 900)
        self.assertGreater(float(picture.std()), 10)
        self.assertGreater(len(np.unique(picture.reshape(-1, 3), axis=0)), 500)

    @needs_chromium
    def test_escaping(self):
        names = [b"<img src=x onerror=alert(1)>.ser", b"\"q\" & 'a' <b>bold.ser",
                 b"line\nbreak.ser", b"caf\xe9 100%#?.ser"]
        header = {"--observer": "<script>alert(1)</script>",
                  "--telescope": "\"tele\" & 'scope' </dd></dl><b>x</b>",
                  "--instrument": "<a href=\"http://x.invalid/\">cam</a>"}  # within 40 bytes
        extra = [x for kv in header.items() for x in kv]
        night = self.night.encode()
        for i, name in enumerate(names):
            path = os.path.join(night, name)
            sergen(path, 40, 30, 8, 3, i + 1, *extra, pattern="night")
        status, out, err = serfold("--report", "--keogram", 40, 30, self.night, "sd")
        self.assertEqual(status, 0, err)
        page = self.p("night.html")
        found = inspect(page)

        self.assertLessEqual(set(found["tags"]), PAGE_TAGS)
        self.assertEqual(found["handlers"], [])
        self.assertEqual(found["scripts"], 0)
        self.assertNotIn("b", found["tags"])
        self.assertEqual(len(found["images"]), 1 + len(names))  # the keogram and thumbnails
        self.check_links_and_images(found, page)
        self.assertEqual(sorted(link["href"] for link in found["links"] if "invalid" in
                                link["url"]), [])
        expected = [shown(n) for n in sorted(names)]
        self.assertEqual([c["name"] for c in found["cards"]], expected)
        self.assertIn("line\u240abreak.ser", expected)
        self.assertIn("caf\ufffd 100%#?.ser", expected)
        for card in found["cards"]:
            self.assertEqual(card["observer"], header["--observer"])
            self.assertEqual(card["telescope"], header["--telescope"])
            self.assertEqual(card["camera"], header["--instrument"])
        # Each card's links reach the outputs of its own recording.
        html = read(page)
        for name in names:
            png = urllib.parse.quote(name[:-3] + b"png", safe="")
            self.assertIn(('href="%s"' % png).encode(), html)
            self.assertTrue(os.path.isfile(os.path.join(night, name[:-3] + b"png")))
        self.assertTrue(found["title"].startswith("serfold: the night of "))

    def test_unchanged_without_report(self):
        for i in range(3):
            sergen(self.p("r%d.ser" % i), 48, 36, 12, 4 + i, i + 1, "--pattern", "night",
                   "--date-utc", T0 + i * HOUR)
        sergen(self.p("r3_cut.ser"), 48, 36, 12, 4, 9, "--pattern", "night", "--cut", 100)
        runs = {}
        for report in (False, True):
            out_dir = os.path.join(self.dir, "out-%d" % report)
            # The runtime's default team: every output byte is the same from run to run.
            args = ["--keep-going", "--night-stack", "--keogram", "--output-dir", out_dir] + \
                (["--report"] if report else []) + [48, 36, self.night, "avr"]
            status, out, err = serfold(*args)
            runs[report] = status, out, err, e2e.files(out_dir)
        plain, reported = runs[False], runs[True]
        self.assertEqual(plain[:3], reported[:3])
        self.assertEqual(plain[0], 1)
        extra = set(reported[3]) - set(plain[3])
        self.assertEqual(extra, {"night.html"} | {"night_thumbs/r%d.jpg" % i for i in range(3)})
        for name, data in plain[3].items():
            self.assertEqual(reported[3][name], data, name)
        self.assertFalse(any("night" in n and n.endswith((".html", ".jpg")) for n in plain[3]))
        self.assertEqual(sorted(os.listdir(self.night)),
                         ["r0.ser", "r1.ser", "r2.ser", "r3_cut.ser"])

    def test_watch(self):
        sergen(self.p("a.ser"), 32, 24, 8, 3, 1, "--pattern", "night", "--date-utc", T0)
        page = self.p("night.html")
        run = e2e.start("--watch", "--settle", "0.3", "--idle", "4", "--report", "--keogram",
                        "--threads", "1", "32", "24", self.night, "sl", text=False)
        seen = []

        def wait_for(cards, deadline=30):
            end = time.monotonic() + deadline
            while time.monotonic() < end:
                if os.path.exists(page):
                    text = read(page).decode()
                    seen.append(text)
                    if text.count('<article class="card') == cards:
                        return text
                time.sleep(0.02)
            self.fail("no page with %d cards" % cards)

        try:
            first = wait_for(1)
            self.assertIn('<meta http-equiv="refresh" content="60">', first)
            self.assertIn("Watching: this page is rewritten", first)
            # A recording written into the watched directory joins the page.
            sergen(self.p("b.ser"), 32, 24, 8, 4, 2, "--pattern", "night", "--date-utc",
                   T0 + HOUR)
            second = wait_for(2)
            self.assertIn('<meta http-equiv="refresh" content="60">', second)
            out, err = run.communicate(timeout=60)
        finally:
            if run.poll() is None:
                run.kill()
                run.wait()
        self.assertEqual(run.returncode, 0, err)
        final = read(page).decode()
        self.assertNotIn("http-equiv=\"refresh\"", final)
        self.assertIn("The run has ended.", final)
        self.assertEqual(final.count('<article class="card'), 2)
        # Every read saw a whole page, never a part of one.
        for text in seen:
            self.assertTrue(text.startswith("<!DOCTYPE html>") and text.endswith("</html>\n"))
        self.assertTrue(os.path.isfile(self.p("night_thumbs/b.jpg")))

    @needs_chromium
    def test_resume(self):
        for i in range(2):
            sergen(self.p("r%d.ser" % i), 64, 48, 12, 5, i + 1, "--pattern", "night",
                   "--date-utc", T0 + i * HOUR)
        self.assertEqual(serfold("--report", 64, 48, self.night, "avr")[0], 0)
        thumbnail = read(self.p("night_thumbs/r0.jpg"))
        os.remove(self.p("night_thumbs/r0.jpg"))
        sergen(self.p("r2.ser"), 64, 48, 12, 6, 3, "--pattern", "night", "--date-utc",
               T0 + 2 * HOUR)
        status, out, err = serfold("--resume", "--report", 64, 48, self.night, "avr")
        self.assertEqual(status, 0, err)
        page = self.p("night.html")
        found = inspect(page)
        self.check_links_and_images(found, page)
        cards = found["cards"]
        self.assertEqual([c["name"] for c in cards], ["r0.ser", "r1.ser", "r2.ser"])
        for card in cards[:2]:
            self.assertIn("resumed", card["cls"])
            self.assertIn("not measured again", card["note"])
            self.assertEqual(card["read"], "5")
            self.assertEqual(card["used"], "not measured again")
            self.assertIsNone(card["mean"])
            self.assertTrue(card["thumbnail"])
        self.assertEqual(cards[0]["start"], "2026-12-21 20:00:00.00 UTC")
        self.assertEqual((cards[2]["read"], cards[2]["used"]), ("6", "6"))
        self.assertEqual(found["plot"], [{"card": "3", "points": 6}])
        self.assertEqual(found["summary"]["recordings"], "3 (1 stacked, 2 resumed, 0 failed)")
        # The thumbnail made again from the PNG file read back is the one made from the
        # image in memory: the PNG file holds that image exactly.
        self.assertEqual(read(self.p("night_thumbs/r0.jpg")), thumbnail)


    @needs_chromium
    def test_what_the_night_leaves_out(self):
        sergen(self.p("a.ser"), 32, 24, 8, 3, 1, pattern="night")
        sergen(self.p("b.ser"), 16, 12, 8, 3, 2, pattern="night")  # another size
        sergen(self.p("c.ser"), 32, 24, 8, 3, 3, pattern="night")
        status, _, err = serfold("--night-stack", "--keogram", "--report", 32, 24, self.night,
                                 "sl")
        self.assertEqual(status, 0, err)
        found = inspect(self.p("night.html"))
        self.check_links_and_images(found, self.p("night.html"))
        omitted = {c["name"]: c["omitted"] for c in found["cards"]}
        self.assertEqual(omitted, {
            "a.ser": [], "c.ser": [],
            "b.ser": ["Left out of the night stack: its stack is 16 x 12, not the night's "
                      "32 x 24.",
                      "Left out of the keogram: its image is 12 rows high, not the keogram's "
                      "24."]})
        self.assertEqual(found["summary"]["left-out"],
                         "1 of the night stack, 1 of the keogram (another size)")

        # A failure that ends the run: c.ser and d.ser are never reached.
        sergen(self.p("b.ser"), 32, 24, 8, 3, 2, "--pattern", "night", "--cut", 100)
        sergen(self.p("d.ser"), 32, 24, 8, 3, 4, pattern="night")
        status, _, err = serfold("--report", 32, 24, self.night, "sl")
        self.assertEqual(status, 1, err)
        found = inspect(self.p("night.html"))
        cards = found["cards"]
        self.assertEqual([c["name"] for c in cards], ["a.ser", "b.ser", "c.ser", "d.ser"])
        self.assertIn("failed", cards[1]["cls"])
        for card in cards[2:]:
            self.assertIn("not-processed", card["cls"])
            self.assertEqual(card["note"], "Not processed: the run ended before it was reached.")
            self.assertIsNone(card["read"])
        self.assertEqual(found["summary"]["recordings"],
                         "4 (1 stacked, 0 resumed, 1 failed, 2 not processed)")

    @needs_chromium
    def test_sharpness(self):
        # Two planets, of which --best=25 folds a quarter of the frames, aligned.
        sergen(self.p("p1.ser"), 96, 72, 12, 20, 1, "--pattern", "planet", "--date-utc", T0)
        sergen(self.p("p2.ser"), 128, 96, 12, 16, 2, "--pattern", "planet", "--date-utc",
               T0 + HOUR)
        table = os.path.join(self.dir, "stats.csv")
        status, _, err = serfold("--report", "--best=25", "--align=disc",
                                 "--frame-stats=" + table, 96, 72, self.night, "avr")
        self.assertEqual((status, err), (0, b""))
        page = self.p("night.html")
        found = inspect(page)
        self.check_links_and_images(found, page)
        with open(table, newline="") as f:
            rows = list(csv.DictReader(f))
        # Both plots, the means' and the sharpness', have one line per recording.
        self.assertEqual([(p["card"], p["points"]) for p in found["plot"]],
                         [("1", 20), ("2", 16), ("1", 20), ("2", 16)])
        self.assertEqual(len(found["leftOut"]), sum(r["used"] == "0" for r in rows))
        self.assertEqual([c["used"] for c in found["cards"]], ["5", "4"])
        self.assertEqual([line["card"] for line in found["sharpness"]], ["1", "2"])
        for line, name in zip(found["sharpness"], ("p1.ser", "p2.ser")):
            mine = [r for r in rows if r["recording"].endswith(name)]
            scores = np.array([float(r["sharpness"]) for r in mine])
            ys = np.array(line["ys"])
            self.assertEqual(len(ys), len(mine))
            # Higher is sharper: the points lie on a falling line of the scores, to the page's
            # tenth of a unit.
            slope, offset = np.polyfit(scores, ys, 1)
            self.assertLess(slope, 0)
            self.assertLess(float(np.abs(slope * scores + offset - ys).max()), 0.08)
            self.assertEqual(int(ys.argmin()), int(scores.argmax()))
            # The dashed line at the least sharp frame folded.
            least = min(s for s, r in zip(scores, mine) if r["used"] == "1")
            cut = [c["y"] for c in found["cuts"] if c["card"] == line["card"]]
            self.assertEqual(len(cut), 1)
            self.assertAlmostEqual(cut[0], slope * least + offset, delta=0.08)

    def test_png_that_cannot_be_written(self):
        for i, name in enumerate(("a.ser", "b.ser")):
            sergen(self.p(name), 32, 24, 8, 3, i + 1, pattern="night")
        # An earlier run's outputs, of which a.png is made immutable: no run can replace it.
        self.assertEqual(serfold("--report", 32, 24, self.night, "sl")[0], 0)
        earlier = read(self.p("a.png"))
        self.assertEqual(CardLinks(read(self.p("night.html")).decode()).cards["a.ser"],
                         {"a.png", "a.fts"})
        if not shutil.which("chattr"):
            self.skipTest("no chattr (e2fsprogs): no PNG file that cannot be replaced")
        done = subprocess.run(["chattr", "+i", self.p("a.png")], capture_output=True, text=True)
        if done.returncode != 0:
            self.skipTest("chattr +i is refused here (%s): no PNG file that cannot be replaced"
                          % done.stderr.strip())
        self.addCleanup(subprocess.run, ["chattr", "-i", self.p("a.png")], check=True)

        status, _, err = serfold("--report", 32, 24, self.night, "sl")
        self.assertEqual(status, 0, err)
        self.assertTrue(any(line.startswith(b"serfold: %s: cannot write PNG file: "
                                            % self.p("a.png").encode())
                            for line in err.splitlines()), err)
        self.assertEqual(read(self.p("a.png")), earlier)
        cards = CardLinks(read(self.p("night.html")).decode()).cards
        self.assertEqual(sorted(cards), ["a.ser", "b.ser"])
        self.assertEqual(cards["b.ser"], {"b.png", "b.fts"})
        # This run made a.fts but not a.png: the page must not link the earlier a.png.
        self.assertEqual(cards["a.ser"], {"a.fts"})


if __name__ == "__main__":
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    e2e.SERFOLD, e2e.SERGEN, part = sys.argv[1:4]
    tests = {"Page": "test_page", "Escaping": "test_escaping",
             "Unchanged": "test_unchanged_without_report", "Watch": "test_watch",
             "Resume": "test_resume", "Omissions": "test_what_the_night_leaves_out",
             "Unwritable": "test_png_that_cannot_be_written", "Sharpness": "test_sharpness"}
    sys.argv = [sys.argv[0], "Report." + tests[part]] + sys.argv[4:]
    unittest.main(verbosity=2)
