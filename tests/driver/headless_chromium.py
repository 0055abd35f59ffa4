"""Headless Chromium driven over the DevTools protocol through a pipe, with nothing but Python.

The browser is started with --remote-debugging-pipe: it reads JSON commands, each ended by a
NUL byte, on its file descriptor 3 and writes replies and events the same way on 4. A page
is opened in a fresh profile, loaded to its load event (every image fetched or failed), and
then inspected with expressions evaluated in it (Runtime.evaluate, which a page's
Content-Security-Policy does not restrict) and photographed. Nothing reaches the network:
the pages are file:// URLs, and the profile's background services are off.

    with Chromium() as browser:
        browser.open("file:///tmp/night/night.html")
        value = browser.evaluate("document.images.length")
        png = browser.screenshot()

find_chromium() names the binary: $CHROMIUM, or chromium (or chromium-browser) on PATH;
cannot_start() says why no browser can be used here (a test skips with that reason).
"""

import base64
import json
import os
import select
import shutil
import subprocess
import tempfile
import time


def find_chromium():
    """The Chromium binary to use, or None when there is none."""
    named = os.environ.get("CHROMIUM")
    if named:
        return named if shutil.which(named) else None
    for name in ("chromium", "chromium-browser"):
        found = shutil.which(name)
        if found:
            return found
    return None


_start_failures = {}


def cannot_start(binary=None):
    """Why headless Chromium cannot be used here, or None when it can: none is installed, or
    the browser ends or stops answering before it has evaluated an expression in a blank page
    (under qemu-user it crashes by itself). Tried once per binary in a process."""
    binary = binary or find_chromium()
    if not binary:
        return "Chromium is not installed (apt-get install chromium, or set CHROMIUM)"
    if binary not in _start_failures:
        try:
            with Chromium(binary) as browser:
                answer = browser.evaluate("6 * 7")
            failure = None if answer == 42 else "it evaluates 6 * 7 as %r" % (answer,)
        except Exception as e:  # the browser's own failure, whatever it is, is the reason
            # The message's first line, and the browser's own last word when it said one.
            lines = [line.strip() for line in str(e).splitlines() if line.strip()]
            failure = lines[0].replace("; its output:", "") if lines else type(e).__name__
            if len(lines) > 1:
                failure += " (its last line of output: %s)" % lines[-1]
        _start_failures[binary] = failure and "%s cannot start here: %s" % (binary, failure)
    return _start_failures[binary]


class Chromium:
    def __init__(self, binary=None, width=1280, height=900, timeout=60):
        self.binary = binary or find_chromium()
        self.width, self.height, self.timeout = width, height, timeout
        self.next_id = 0
        self.buffer = b""
        self.events = []
        self.session = None

    def __enter__(self):
        self.profile = tempfile.mkdtemp(prefix="serfold-chromium-")
        to_browser_r, self.to_browser = os.pipe()
        self.from_browser, from_browser_w = os.pipe()

        def descriptors():
            # The browser's ends as descriptors 3 and 4, whatever numbers the pipes have here.
            r, w = os.dup(to_browser_r), os.dup(from_browser_w)
            os.dup2(r, 3)
            os.dup2(w, 4)
            os.set_inheritable(3, True)
            os.set_inheritable(4, True)

        args = [self.binary, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--no-default-browser-check", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--disable-extensions",
                "--mute-audio", "--hide-scrollbars", "--remote-debugging-pipe",
                "--user-data-dir=" + self.profile, "--window-size=%d,%d" % (self.width, self.height)]
        # The sandbox refuses to run as root; the project's users are not root.
        if os.geteuid() == 0:
            args.append("--no-sandbox")
        self.log = tempfile.TemporaryFile()
        self.process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=self.log,
                                        stderr=self.log, close_fds=False,
                                        preexec_fn=descriptors)
        os.close(to_browser_r)
        os.close(from_browser_w)
        try:
            target = self.call("Target.createTarget", {"url": "about:blank"}, session=False)
            attached = self.call("Target.attachToTarget",
                                 {"targetId": target["targetId"], "flatten": True},
                                 session=False)
            self.session = attached["sessionId"]
            self.call("Page.enable")
            self.call("Emulation.setDeviceMetricsOverride",
                      {"width": self.width, "height": self.height, "deviceScaleFactor": 1,
                       "mobile": False})
        except BaseException:
            # A browser that failed to start leaves no process, pipe or profile behind.
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        try:
            self.call("Browser.close", session=False, timeout=10)
        except Exception:
            pass
        try:
            self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        os.close(self.to_browser)
        os.close(self.from_browser)
        self.log.close()
        shutil.rmtree(self.profile, ignore_errors=True)
        return False

    def browser_log(self):
        self.log.seek(0)
        return self.log.read().decode("utf-8", "replace")

    def _send(self, message):
        data = json.dumps(message).encode() + b"\0"
        while data:
            data = data[os.write(self.to_browser, data):]

    def _receive(self, deadline):
        while b"\0" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no answer from Chromium; its output:\n" + self.browser_log())
            ready, _, _ = select.select([self.from_browser], [], [], left)
            if ready:
                chunk = os.read(self.from_browser, 1 << 20)
                if not chunk:
                    raise RuntimeError("Chromium ended; its output:\n" + self.browser_log())
                self.buffer += chunk
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)

    def call(self, method, params=None, session=True, timeout=None):
        """Sends one command and returns its result; events meanwhile are kept."""
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session and self.session:
            message["sessionId"] = self.session
        self._send(message)
        deadline = time.monotonic() + (timeout or self.timeout)
        while True:
            reply = self._receive(deadline)
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError("%s: %s" % (method, reply["error"]))
                return reply.get("result", {})
            self.events.append(reply)

    def wait_for(self, method, timeout=None):
        deadline = time.monotonic() + (timeout or self.timeout)
        while True:
            for i, event in enumerate(self.events):
                if event.get("method") == method:
                    return self.events.pop(i)
            self.events.append(self._receive(deadline))

    def open(self, url):
        """Loads `url` and waits for its load event."""
        self.events = [e for e in self.events if e.get("method") != "Page.loadEventFired"]
        result = self.call("Page.navigate", {"url": url})
        if result.get("errorText"):
            raise RuntimeError("cannot load %s: %s" % (url, result["errorText"]))
        self.wait_for("Page.loadEventFired")

    def evaluate(self, expression):
        """The value of a JavaScript expression in the page (JSON-like values)."""
        result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                                "awaitPromise": True})
        if "exceptionDetails" in result:
            raise RuntimeError("%s: %s" % (expression, result["exceptionDetails"]))
        return result["result"].get("value")

    def screenshot(self, full_page=True):
        """The page as PNG bytes: the whole page, or only the window."""
        params = {"format": "png"}
        if full_page:
            metrics = self.call("Page.getLayoutMetrics")
            size = metrics.get("cssContentSize") or metrics["contentSize"]
            params["clip"] = {"x": 0, "y": 0, "width": size["width"], "height": size["height"],
                              "scale": 1}
            params["captureBeyondViewport"] = True
        return base64.b64decode(self.call("Page.captureScreenshot", params)["data"])
