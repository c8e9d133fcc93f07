#!/usr/bin/python3
"""Checks duetto-align's listening page in a real browser.

Writes the page for REF and two other recordings, opens it from file:// in
headless Chromium, driven through its DevTools protocol, and checks what a
listener meets: no console errors; the time maps agree with duetto-align
--at, and so do the labels on every row; seeking and switching land at the
aligned time; playing moves the position on; keys and clicks work; the page
fits a phone-width window, its label texts apart; the same holds with the
audio embedded. A copy of the page with its data stretched to 30 minutes,
a 240-character name and far tempi gets round clock ticks, a tempo axis
that follows the data and marks what it clips, and the long name cut short;
a page of a million labels loads, draws them and responds. Takes
screenshots at 1280 and 390 px.

  check_page.py DUETTO_ALIGN WORK_DIR REF OTHER1 OTHER2
"""

import base64
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

import websocket

CHROMIUM = os.environ.get("DUETTO_CHROMIUM", "/usr/bin/chromium")
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL: " + message, flush=True)
    return condition


def run_tools(binary, runs):
    """Runs duetto-align once for each list of arguments, all at once, and
    returns what each printed on stdout."""
    processes = [subprocess.Popen([binary, "--no-progress"] + args, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True) for args in runs]
    outputs = []
    for args, process in zip(runs, processes):
        out, err = process.communicate(timeout=120)
        if process.returncode != 0:
            raise RuntimeError("duetto-align %s failed (%d): %s" % (" ".join(args), process.returncode, err))
        outputs.append(out)
    return outputs


class Browser:
    """One headless Chromium with one page, spoken to over the DevTools protocol."""

    def __init__(self, profile):
        args = [CHROMIUM, "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile,
                "--remote-debugging-port=0", "--autoplay-policy=no-user-gesture-required",
                "--window-size=1280,900", "about:blank"]
        if os.geteuid() == 0:
            args.insert(1, "--no-sandbox")
        # In a process group of its own, so that a browser the test could not
        # speak to is ended with all its helper processes.
        self.process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE, text=True, start_new_session=True)
        try:
            self._connect()
        except BaseException:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()
            raise

    def _connect(self):
        url = None
        for line in self.process.stderr:
            match = re.search(r"DevTools listening on (ws://\S+)", line)
            if match:
                url = match.group(1)
                break
        if not url:
            raise RuntimeError("chromium did not start its DevTools server")
        # The rest of chromium's log (dbus and the like) is read and dropped.
        threading.Thread(target=lambda: [None for _ in self.process.stderr], daemon=True).start()
        # Chromium refuses a DevTools client that names a web origin it was not
        # told to trust; this client is no web page, so it names none.
        self.socket = websocket.create_connection(url, timeout=60, suppress_origin=True)
        self.next_id = 0
        self.events = []
        target = self.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        self.session = self.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        for domain in ("Runtime", "Log", "Page"):
            self.call(domain + ".enable", session=True)

    def call(self, method, params=None, session=False):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = self.session
        self.socket.send(json.dumps(message))
        while True:
            reply = json.loads(self.socket.recv())
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError("%s: %s" % (method, reply["error"]))
                return reply["result"]
            self.events.append(reply)

    def page(self, method, params=None):
        return self.call(method, params, session=True)

    def wait_event(self, method, timeout=30):
        end = time.time() + timeout
        while time.time() < end:
            for i, event in enumerate(self.events):
                if event.get("method") == method:
                    del self.events[i]
                    return event
            self.socket.settimeout(max(0.1, end - time.time()))
            self.events.append(json.loads(self.socket.recv()))
        raise RuntimeError("no %s within %d s" % (method, timeout))

    def evaluate(self, expression):
        result = self.page("Runtime.evaluate", {"expression": expression, "awaitPromise": True,
                                                "returnByValue": True})
        if "exceptionDetails" in result:
            raise RuntimeError("%s threw: %s" % (expression, result["exceptionDetails"]))
        return result["result"].get("value")

    def open(self, path):
        self.events = [e for e in self.events if e.get("method") != "Page.loadEventFired"]
        self.page("Page.navigate", {"url": "file://" + urllib.parse.quote(os.path.abspath(path))})
        self.wait_event("Page.loadEventFired")

    def console_errors(self):
        """Errors the page met so far: console.error, uncaught exceptions,
        failed loads and other error entries of the browser's log."""
        self.evaluate("0")   # takes in the events sent so far
        errors = []
        for event in self.events:
            method, params = event.get("method"), event.get("params", {})
            if method == "Runtime.consoleAPICalled" and params.get("type") in ("error", "assert"):
                errors.append("console.%s: %s" % (params["type"], [a.get("value", a.get("description"))
                                                                   for a in params.get("args", [])]))
            elif method == "Runtime.exceptionThrown":
                details = params["exceptionDetails"]
                errors.append("exception: %s" % details.get("exception", {}).get("description", details.get("text")))
            elif method == "Log.entryAdded" and params["entry"].get("level") == "error":
                errors.append("log: %s %s" % (params["entry"].get("text"), params["entry"].get("url", "")))
        return errors

    def key(self, key, code, text=None, key_code=0):
        for kind in ("keyDown", "keyUp"):
            params = {"type": kind, "key": key, "code": code, "windowsVirtualKeyCode": key_code}
            if text and kind == "keyDown":
                params["text"] = text
            self.page("Input.dispatchKeyEvent", params)

    def click(self, x, y):
        for kind in ("mousePressed", "mouseReleased"):
            self.page("Input.dispatchMouseEvent", {"type": kind, "x": x, "y": y, "button": "left", "clickCount": 1})

    def close(self):
        try:
            self.call("Browser.close")
        except Exception:
            pass
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()


def image_size_and_colours(browser, png):
    """The width, height and number of colours (among a sample of pixels)
    of a PNG image, decoded by the browser: a blank or failed page is one
    colour; the page's waveforms and curves are many."""
    return browser.evaluate("""(async () => {
      const bytes = Uint8Array.from(atob('%s'), (c) => c.charCodeAt(0));
      const image = await createImageBitmap(new Blob([bytes], { type: 'image/png' }));
      const canvas = new OffscreenCanvas(image.width, image.height);
      const ctx = canvas.getContext('2d');
      ctx.drawImage(image, 0, 0);
      const pixels = ctx.getImageData(0, 0, image.width, image.height).data;
      const colours = new Set();
      for (let i = 0; i < pixels.length; i += 4 * 7) colours.add(pixels[i] << 16 | pixels[i + 1] << 8 | pixels[i + 2]);
      return [image.width, image.height, colours.size];
    })()""" % base64.b64encode(png).decode())


def at_args(ref, other, times, reverse=False):
    return (["--reverse"] if reverse else []) + sum([["--at", "%.6f" % t] for t in times], []) + [ref, other]


def at_times(binary, ref, other, times, reverse=False):
    return [float(line) for line in run_tools(binary, [at_args(ref, other, times, reverse)])[0].split()]


def check_maps(browser, binary, ref, others, durations):
    """map agrees with duetto-align --at both ways, to the millisecond.
    Returns what duetto-align said, {(other, reverse): {time: mapped}}, with
    the times check_seek_and_switch needs among them."""
    said = {}
    asked = []
    for k in range(1, len(others) + 1):
        for reverse in (False, True):
            times = [0.25, 1.1, 2.35, 3.6, durations[0] - 0.3]
            if reverse:
                times = [t * durations[k] / durations[0] for t in times] + [2.0]
            else:
                times.append(3.0)
            asked.append((k, reverse, times))
    outputs = run_tools(binary, [at_args(ref, others[k - 1], times, reverse) for k, reverse, times in asked])
    for (k, reverse, times), output in zip(asked, outputs):
        expected = [float(line) for line in output.split()]
        said[(k, reverse)] = dict(zip(times, expected))
        call = "duetto.map(%d, t, 0)" % k if reverse else "duetto.map(0, t, %d)" % k
        got = browser.evaluate("[%s].map(t => %s)" % (",".join(map(repr, times)), call))
        for t, e, g in zip(times, expected, got):
            check(abs(e - g) < 0.0005, "%s for t = %g is %.6f, duetto-align%s --at says %.6f"
                  % (call, t, g, " --reverse" if reverse else "", e))
    return said


def check_seek_and_switch(browser, binary, ref, others, said):
    """seek then switchTo lands at the aligned time, also from one other to
    the other (through REF, as duetto-align maps it)."""
    browser.evaluate("duetto.seek(0, 3.0); duetto.switchTo(1)")
    position = browser.evaluate("duetto.position()")
    expected = said[(1, False)][3.0]
    check(position["version"] == 1 and abs(position["time"] - expected) < 0.0005,
          "seek(0, 3) then switchTo(1) gives %s, expected version 1 at %.6f" % (position, expected))

    browser.evaluate("duetto.seek(2, 2.0); duetto.switchTo(1)")
    position = browser.evaluate("duetto.position()")
    via_ref = said[(2, True)][2.0]
    expected = at_times(binary, ref, others[0], [via_ref])[0]
    check(position["version"] == 1 and abs(position["time"] - expected) < 0.0005,
          "seek(2, 2) then switchTo(1) gives %s, expected version 1 at %.6f" % (position, expected))

    # Back through the reverse map: where the path holds one file still,
    # each map takes the middle of the hold, so the round trip lands within
    # half a path step (10 ms) of where it left.
    browser.evaluate("duetto.switchTo('%s')" % os.path.basename(ref))
    position = browser.evaluate("duetto.position()")
    check(position["version"] == 0 and abs(position["time"] - via_ref) < 0.0105,
          "switchTo(REF's name) gives %s, expected version 0 at %.6f" % (position, via_ref))


def check_playing(browser):
    """Two seconds of play() move the position on by about two seconds, and
    pause() holds it."""
    browser.evaluate("duetto.seek(1, 1.0)")
    browser.evaluate("duetto.play()")
    start = browser.evaluate("duetto.position()")
    time.sleep(2.0)
    end = browser.evaluate("duetto.position()")
    moved = end["time"] - start["time"]
    check(end["version"] == 1 and 1.6 <= moved <= 2.5,
          "two seconds of play() moved the position from %s to %s" % (start, end))
    status = browser.evaluate("document.getElementById('status').textContent")
    check(status == "", "the page reports while playing: %r" % status)
    # Switching while playing cross-fades into the other at the same bar,
    # which then plays on.
    # The page takes the audio element's own clock again at the switch; on a
    # busy machine that clock runs up to several tens of ms apart from the
    # wall clock the position was read by just before, hence 0.15 s. The
    # versions' tempos differ enough there that a switch to the same seconds,
    # not to the same bar, is further off than that.
    switched = browser.evaluate("(() => { const before = duetto.position(); duetto.switchTo(2);"
                                " return [before.time, duetto.map(1, before.time, 2), duetto.position()]; })()")
    before, expected, position = switched
    check(abs(expected - before) > 0.3,
          "the fixture's versions are too alike at %.3f s to tell a mapped switch (%.3f)" % (before, expected))
    check(position["version"] == 2 and abs(position["time"] - expected) < 0.15,
          "switchTo(2) while playing gives %s, expected version 2 at %.3f" % (position, expected))
    time.sleep(0.5)
    later = browser.evaluate("duetto.position()")
    check(later["version"] == 2 and 0.3 <= later["time"] - position["time"] <= 0.8,
          "after switching while playing the position went from %s to %s in 0.5 s" % (position, later))
    browser.evaluate("duetto.pause()")
    held = browser.evaluate("duetto.position()")
    time.sleep(0.3)
    check(browser.evaluate("duetto.position()") == held, "the position moves on after pause()")


def check_number_key(browser, version, what):
    """The key of a version, pressed 1 s into REF, switches to it at the
    matching time. Returns that time."""
    browser.evaluate("duetto.seek(0, 1.0)")
    digit = str(version + 1)
    browser.key(digit, "Digit" + digit, digit, 48 + version + 1)
    position = browser.evaluate("duetto.position()")
    expected = browser.evaluate("duetto.map(0, 1.0, %d)" % version)
    check(position["version"] == version and abs(position["time"] - expected) < 0.001,
          "%skey %s after 1 s in REF gives %s, expected version %d at %.6f" % (what, digit, position, version, expected))
    return expected


def check_keys_and_clicks(browser, durations):
    """The keyboard alone, and a click on a waveform, drive the page."""
    expected = check_number_key(browser, 2, "")
    browser.key("ArrowRight", "ArrowRight", None, 39)
    after = browser.evaluate("duetto.position()")
    check(abs(after["time"] - min(durations[2], expected + 5)) < 0.05,
          "the right arrow moved from %.3f to %.3f" % (expected, after["time"]))
    browser.key("ArrowLeft", "ArrowLeft", None, 37)
    check(browser.evaluate("duetto.position()")["time"] < 0.05 + max(0, after["time"] - 5),
          "the left arrow did not step back 5 s")
    browser.key(" ", "Space", " ", 32)
    check(browser.evaluate("document.getElementById('play').getAttribute('aria-pressed')") == "true",
          "Space did not start playing")
    browser.key(" ", "Space", " ", 32)
    check(browser.evaluate("document.getElementById('play').getAttribute('aria-pressed')") == "false",
          "Space did not pause")
    # Tab reaches the rows; Enter on one switches to it.
    browser.evaluate("document.querySelector('.row[data-version=\"1\"]').focus()")
    browser.key("Enter", "Enter", "\r", 13)
    check(browser.evaluate("duetto.position().version") == 1, "Enter on the second row did not switch to it")

    box = browser.evaluate("(() => { const r = document.querySelectorAll('.wave')[2].getBoundingClientRect();"
                           " return [r.left, r.top, r.width, r.height]; })()")
    browser.click(box[0] + box[2] * 0.5, box[1] + box[3] * 0.5)
    position = browser.evaluate("duetto.position()")
    check(position["version"] == 2 and abs(position["time"] - durations[2] * 0.5) < 0.05,
          "a click half way along the third waveform gives %s" % position)


def set_width(browser, width, height, scale, mobile):
    browser.page("Emulation.setDeviceMetricsOverride",
                 {"width": width, "height": height, "deviceScaleFactor": scale, "mobile": mobile})
    browser.evaluate("new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)))")


def check_layout(browser, width, height, scale, mobile):
    set_width(browser, width, height, scale, mobile)
    check_label_texts_apart(browser, width)
    overflow = browser.evaluate("document.documentElement.scrollWidth")
    check(overflow <= width, "at %d px the page is %d px wide" % (width, overflow))
    waves = browser.evaluate("[...document.querySelectorAll('.wave canvas')].map(c => c.getBoundingClientRect().width)")
    check(all(w >= width * 0.5 for w in waves), "at %d px the waveforms are %s px wide" % (width, waves))


def screenshot(browser, path, width=1280):
    """A screenshot of the whole page at width px (a phone's, at 390)."""
    set_width(browser, width, 800, 1, width < 720)
    height = browser.evaluate("Math.ceil(document.documentElement.scrollHeight)")
    set_width(browser, width, height, 1, width < 720)
    data = base64.b64decode(browser.page("Page.captureScreenshot", {"format": "png"})["data"])
    with open(path, "wb") as f:
        f.write(data)
    shot_width, shot_height, colours = image_size_and_colours(browser, data)
    check((shot_width, shot_height) == (width, height) and colours >= 16,
          "the screenshot %s is %d x %d px of %d colours" % (path, shot_width, shot_height, colours))


def check_labels(browser, expected, texts):
    """Every row marks the labels (of REF) at the times duetto-align --labels
    carries them to, and shows their texts there."""
    browser.evaluate("duetto.labelsDrawn()")
    marks = browser.evaluate("duetto.versions.map((v, i) => duetto.labels(i).map(l => l.start))")
    shown = browser.evaluate("[...document.querySelectorAll('.row')].map(r => "
                             "[...r.querySelectorAll('.label-text')].map(m => [Number(m.dataset.time), m.textContent]))")
    check(len(marks) == len(expected) == len(shown), "%d rows for %d recordings" % (len(marks), len(expected)))
    for v, (got, want, texts_shown) in enumerate(zip(marks, expected, shown)):
        check(len(got) == len(want) and all(abs(g - w) < 0.0005 for g, w in zip(got, want)),
              "row %d marks the labels at %s, duetto-align --labels carries them to %s" % (v, got, want))
        check([t for _, t in texts_shown] == texts and all(abs(g - w) < 0.0005 for (g, _), w in zip(texts_shown, want)),
              "row %d shows the texts %s, expected %s at %s" % (v, texts_shown, texts, want))
        # Hovering over a mark names its label and time.
        box = browser.evaluate("(() => { const r = document.querySelectorAll('.wave')[%d].getBoundingClientRect();"
                               " return [r.left, r.top, r.width, r.height]; })()" % v)
        duration = browser.evaluate("duetto.versions[%d].duration" % v)
        browser.page("Input.dispatchMouseEvent", {"type": "mouseMoved", "x": box[0] + want[0] / duration * box[2] + 1,
                                                  "y": box[1] + box[3] / 2})
        title = browser.evaluate("document.querySelectorAll('.wave')[%d].title" % v)
        check(title.startswith(texts[0] + " (0:0"), "hovering over row %d's first mark shows %r" % (v, title))


def check_label_texts_apart(browser, width):
    """No two label texts of a row overlap, and none runs out of its row."""
    boxes = browser.evaluate("[...document.querySelectorAll('.wave')].map(w => { const b = w.getBoundingClientRect();"
                             " return [b.left, b.right, [...w.querySelectorAll('.label-text')].map(m => {"
                             " const r = m.getBoundingClientRect(); return [r.left, r.right]; })]; })")
    for v, (left, right, texts) in enumerate(boxes):
        texts.sort()
        overlaps = [(a, b) for a, b in zip(texts, texts[1:]) if a[1] > b[0]]
        check(not overlaps, "at %d px the label texts of row %d overlap: %s" % (width, v, overlaps[:3]))
        check(all(t[1] <= right + 0.5 for t in texts), "at %d px a label text runs out of row %d" % (width, v))


def check_without_audio(browser, page, work, names):
    """A page whose audio cannot be found says so, and its clock still runs."""
    moved = os.path.join(work, "moved", "further", os.path.basename(page))
    os.makedirs(os.path.dirname(moved), exist_ok=True)
    shutil.copy(page, moved)
    browser.open(moved)
    browser.evaluate("duetto.play()")
    start = browser.evaluate("duetto.position()")
    time.sleep(1.0)
    end = browser.evaluate("duetto.position()")
    browser.evaluate("duetto.pause()")
    check(0.7 <= end["time"] - start["time"] <= 1.4,
          "without its audio, a second of play() moved the position from %s to %s" % (start, end))
    status = browser.evaluate("document.getElementById('status').textContent")
    check(all("Cannot play %s " % name in status for name in names),
          "without its audio the page says %r" % status)


def score_bytes():
    """A Standard MIDI File, one track: 3/4 at 150 quarter notes a minute
    for six beats, then 100; a piano note on every beat from beat 2."""
    def vlq(n):
        out = [n & 0x7f]
        n >>= 7
        while n:
            out.append(0x80 | (n & 0x7f))
            n >>= 7
        return bytes(reversed(out))
    events = [(0, b"\xff\x51\x03\x06\x1a\x80"), (0, b"\xff\x58\x04\x03\x02\x18\x08"), (0, b"\xc0\x00"),
              (6 * 480, b"\xff\x51\x03\x09\x27\xc0")]
    for i, pitch in enumerate([60, 64, 67, 72, 67, 64, 62, 65, 69, 72, 69, 65]):
        events.append(((i + 1) * 480, bytes([0x90, pitch, 100])))
        events.append(((i + 1) * 480 + 400, bytes([0x80, pitch, 0])))
    events.sort(key=lambda e: e[0])
    track, last = b"", 0
    for tick, data in events:
        track += vlq(tick - last) + data
        last = tick
    track += b"\x00\xff\x2f\x00"
    return (b"MThd" + struct.pack(">IHHH", 6, 0, 1, 480) + b"MTrk" + struct.pack(">I", len(track)) + track)


def check_score_page(browser, binary, work, other):
    """With a MIDI score as REF, the page charts every version's tempo
    beat by beat over the score's bars: the numbers along the bottom are
    bar numbers at the starts of bars, and the range holds every tempo."""
    score = os.path.join(work, "score.mid")
    with open(score, "wb") as f:
        f.write(score_bytes())
    page = os.path.join(work, "pages", "score.html")
    run_tools(binary, [["--html", page, score, other]])
    browser.open(page)
    check(browser.evaluate("document.getElementById('beats-figure').hidden") is False,
          "with a score as REF the beats chart is hidden")
    beats = browser.evaluate("JSON.parse(document.getElementById('duetto-data').textContent).beats")
    starts = [t for t, beat in zip(beats["sec"], beats["beat"]) if beat == 1]
    check(beats["bar"] == [1 + i // 3 for i in range(len(beats["sec"]))], "the score's bars are %s" % beats["bar"])
    ticks = [float(t) for t in browser.evaluate("document.getElementById('beats-chart').dataset.xTicks").split()]
    check(ticks and all(any(abs(t - s) < 1e-9 for s in starts) for t in ticks),
          "the beats chart's ticks %s are not all bar starts %s" % (ticks, starts))
    low, high = [float(x) for x in browser.evaluate("document.getElementById('beats-chart').dataset.range").split()]
    tempi = [b for b in beats["bpm"][1] if b is not None] + [150, 100]
    check(low <= min(tempi) and max(tempi) <= high, "the beats chart's range %s to %s leaves out tempi %s" %
          (low, high, tempi))
    errors = browser.console_errors()
    check(not errors, "the page with a score as REF logged errors: %s" % errors)


def rewrite_data(page, into, change):
    """Writes a copy of page, beside it, with its data changed by change."""
    with open(page, encoding="utf-8") as f:
        text = f.read()
    tag = '<script type="application/json" id="duetto-data">'
    start = text.index(tag) + len(tag)
    end = text.index("</script>", start)
    data = json.loads(text[start:end])
    change(data)
    with open(into, "w", encoding="utf-8") as f:
        f.write(text[:start] + json.dumps(data, ensure_ascii=False).replace("<", "\\u003c") + text[end:])


LONG_NAME = "A very long name for a recording, " * 7 + "take 2.flac"


def stretched(data):
    """The page's data as if for 30-minute recordings, the first other one
    named with 240 characters, tempi far beyond the usual (7 times, and 20
    and a twentieth, beyond what the chart shows)."""
    scale = 300.0
    for v in data["versions"]:
        v["duration"] *= scale
    data["versions"][1]["name"] = LONG_NAME
    for m in data["maps"][1:]:
        for direction in ("fromRef", "toRef"):
            m[direction]["from"] = [t * scale for t in m[direction]["from"]]
            m[direction]["to"] = [t * scale for t in m[direction]["to"]]
            m[direction]["limit"] *= scale
    for v, tempo in enumerate(data["tempo"][1:], 1):
        tempo["stepSec"] *= scale
        n = len(tempo["values"])
        for i in range(n // 4, n // 3):
            tempo["values"][i] = 7.0 if v == 1 else 0.05
        for i in range(n // 2, n // 2 + 5):
            tempo["values"][i] = 20.0
    data["labels"]["start"] = [t * scale for t in data["labels"]["start"]]
    data["labels"]["end"] = [t * scale for t in data["labels"]["end"]]


def check_stretched(browser, page, work):
    """Round clock ticks on a long page, the tempo axis following the data
    and marking what it clips, a long name cut short with the whole of it on
    hover; at a phone's width and a desktop's."""
    crafted = os.path.join(os.path.dirname(page), "stretched.html")
    rewrite_data(page, crafted, stretched)
    browser.open(crafted)
    for width, height, scale, mobile in ((1280, 800, 1, False), (390, 844, 2, True)):
        check_layout(browser, width, height, scale, mobile)
        overflow = browser.evaluate("document.documentElement.scrollWidth")
        for axis in ("xTicks", "yTicks"):
            ticks = [float(t) for t in browser.evaluate("document.getElementById('path-chart').dataset.%s" % axis).split()]
            check(len(ticks) >= 3 and all(t % 300 == 0 for t in ticks),
                  "at %d px the path chart's %s on 30 minutes are %s s, not every 5 or 10 minutes" % (width, axis, ticks))
        low, high = [float(x) for x in browser.evaluate("document.getElementById('tempo-chart').dataset.range").split()]
        clipped = int(browser.evaluate("document.getElementById('tempo-chart').dataset.clipped"))
        check(high >= 7 and low <= 1 / 16 + 1e-9 and clipped > 0,
              "at %d px the tempo chart shows %g to %g and marks %d clipped columns, for tempi of a twentieth to 20"
              % (width, low, high, clipped))
        name = browser.evaluate("(() => { const s = document.querySelectorAll('.legend span')[1];"
                                " const r = s.getBoundingClientRect(); return [s.title, r.height, s.scrollWidth > s.clientWidth,"
                                " parseFloat(getComputedStyle(s).lineHeight) || 20]; })()")
        check(name[0] == LONG_NAME and name[2] and name[1] <= 1.5 * name[3],
              "at %d px the long name's legend entry is %g px high, cut short %s, its title %r" % (width, name[1], name[2], name[0]))
        row_name = browser.evaluate("document.querySelectorAll('.row .name')[1].title")
        check(row_name == LONG_NAME, "the long name's row has the title %r" % row_name)
        screenshot(browser, os.path.join(work, "stretched-%d.png" % width), width)


def check_many_labels(browser, binary, work, ref, others, duration, count):
    """A page of a million labels loads, draws a mark across every row and
    keeps its texts apart, and responds."""
    labels = os.path.join(work, "many.txt")
    with open(labels, "w") as f:
        for i in range(count):
            t = i * (duration - 0.05) / count
            f.write("%.6f\t%.6f\tlabel %d\n" % (t, t, i))
    page = os.path.join(work, "pages", "many labels.html")
    run_tools(binary, [["--html", page, "--labels", labels, ref] + others])
    browser.events = []
    set_width(browser, 1280, 800, 1, False)
    browser.open(page)
    check(browser.evaluate("duetto.labelsDrawn().then(() => true)"), "the labels were never drawn")
    check_number_key(browser, 1, "with %d labels " % count)
    covered = browser.evaluate("""[...document.querySelectorAll('.label-marks')].map(c => {
      const pixels = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      const columns = new Set();
      for (let i = 3; i < pixels.length; i += 4) if (pixels[i]) columns.add(((i - 3) / 4) % c.width);
      return columns.size / c.width; })""")
    check(all(share > 0.9 for share in covered), "with %d labels the rows' marks cover %s of their width" % (count, covered))
    for width, height, scale, mobile in ((1280, 800, 1, False), (390, 844, 2, True)):
        check_layout(browser, width, height, scale, mobile)
        shown = browser.evaluate("[...document.querySelectorAll('.row')].map(r => r.querySelectorAll('.label-text').length)")
        check(all(n >= 2 for n in shown), "at %d px the rows show %s label texts" % (width, shown))
        screenshot(browser, os.path.join(work, "many-labels-%d.png" % width), width)
    errors = browser.console_errors()
    check(not errors, "the page with %d labels logged errors: %s" % (count, errors))


def check_page(browser, page, names, durations):
    browser.open(page)
    versions = browser.evaluate("duetto.versions")
    check([v["name"] for v in versions] == names, "versions are named %s" % [v["name"] for v in versions])
    for v, d in zip(versions, durations):
        check(abs(v["duration"] - d) < 1e-6, "%s lasts %s s, duetto-align says %s" % (v["name"], v["duration"], d))
    check(browser.evaluate("duetto.position()") == {"version": 0, "time": 0}, "the page does not start at REF's 0 s")


def main():
    binary, work, ref = sys.argv[1], sys.argv[2], sys.argv[3]
    others = sys.argv[4:]
    names = [os.path.basename(p) for p in [ref] + others]
    page = os.path.join(work, "pages", "listening page.html")
    embedded = os.path.join(work, "pages", "embedded.html")
    os.makedirs(os.path.dirname(page), exist_ok=True)
    labels = os.path.join(work, "marks.txt")
    with open(labels, "w") as f:
        f.write("1.500000\t1.500000\tsecond phrase\n3.200000\t3.900000\tbridge\n")
    outputs = run_tools(binary, [["-f", "json", ref, o] for o in others] +
                        [["--labels", labels, ref, o] for o in others] +
                        [["--html", page, "--labels", labels, ref] + others,
                         ["--embed-audio", "--html", embedded, ref] + others])
    alignments = [json.loads(out) for out in outputs[:len(others)]]
    carried = [[float(line.split("\t")[0]) for line in out.splitlines()]
               for out in outputs[len(others):2 * len(others)]]
    durations = [alignments[0]["duration_a_sec"]] + [a["duration_b_sec"] for a in alignments]

    profile = tempfile.mkdtemp(prefix="duetto-page-chromium-")
    try:
        browser = Browser(profile)
    except BaseException:
        shutil.rmtree(profile, ignore_errors=True)
        raise
    try:
        check_page(browser, page, names, durations)
        check(browser.evaluate("document.getElementById('beats-figure').hidden") is True,
              "without a score as REF the beats chart is shown")
        check_labels(browser, [[1.5, 3.2]] + carried, ["second phrase", "bridge"])
        said = check_maps(browser, binary, ref, others, durations)
        check_seek_and_switch(browser, binary, ref, others, said)
        check_playing(browser)
        check_keys_and_clicks(browser, durations)
        check_layout(browser, 390, 844, 2, True)
        check_layout(browser, 1280, 800, 1, False)
        browser.evaluate("duetto.seek(0, 2.6); duetto.switchTo(1)")
        screenshot(browser, os.path.join(work, "listening-page-390.png"), 390)
        screenshot(browser, os.path.join(work, "listening-page.png"))
        errors = browser.console_errors()
        check(not errors, "the page with audio beside it logged errors: %s" % errors)

        check_without_audio(browser, page, work, names)

        browser.events = []
        check_stretched(browser, page, work)
        check_many_labels(browser, binary, work, ref, others, durations[0], 1000000)
        browser.events = []
        check_score_page(browser, binary, work, others[0])

        browser.events = []
        check_page(browser, embedded, names, durations)
        check_playing(browser)
        errors = browser.console_errors()
        check(not errors, "the page with the audio inside logged errors: %s" % errors)
    finally:
        browser.close()
        shutil.rmtree(profile, ignore_errors=True)

    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    print("the listening page passed every check in %s" % CHROMIUM)
    return 0


if __name__ == "__main__":
    sys.exit(main())
