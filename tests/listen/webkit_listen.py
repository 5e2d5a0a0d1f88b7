#!/usr/bin/python3
"""The /listen page in WebKit, the engine of every iPhone browser.

WebKitGTK (Debian's gir1.2-webkit2-4.1, through python3-gi) shows the page
served by the built bundle in the headless host, in a window on an Xvfb
display of the test's own. Media may play only from a gesture, as on an
iPhone, and the taps are real clicks on the window (xdotool), so WebKit
applies its gesture rule as it would to a finger.

    webkit_listen.py --host build/tools/vorna-host --plugin <VORNA.vst3>

MP3, always (this WebKit has no RTCPeerConnection; where one has, a script
run before the page's takes it away or makes it throw, case by case):
- the MP3 stream's first sound comes within 2 s of the tap, the page saying
  MP3 FALLBACK;
- it is stereo: each channel's own tone (440 Hz left, 1 kHz right) at least
  20 dB above the other's, read with Web Audio from the element;
- the computer is muted while the page plays and comes back when it leaves.
Refused play(): the button pressed by a script, outside any gesture; the
element's play() is refused, and the page goes back to TAP TO LISTEN with
the computer unmuted.
WebRTC, where this WebKit has RTCPeerConnection: ON AIR, stereo, muted,
unmuted after leaving.

It runs in a network namespace of its own (so as root).
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from listen_support import Host, in_private_network, wait_for_port  # noqa: E402

from peer_support import check, now_ms, status_page_listeners, summary  # noqa: E402

LEFT_HZ, RIGHT_HZ = 440, 1000
PAGE = "http://10.77.0.1:3000/listen"
TITLE = "VORNA under WebKit"
WIDTH, HEIGHT = 400, 720

# Run before the page's own script, per case.
WITHOUT_WEBRTC = "delete window.RTCPeerConnection; window.RTCPeerConnection = undefined;"
THROWING_WEBRTC = ("window.RTCPeerConnection = function () { throw new DOMException('not here', 'NotSupportedError'); };")

# Put in the page once it has loaded, before the tap: what the element plays,
# channel by channel, and what became of each play() the page made.
PROBE = r"""
(() => {
  const button = document.getElementById("state"), audio = document.getElementById("player");
  const p = window.__probe = { tapAt: null, firstSound: null, states: [], plays: [], levels: null, context: null };
  new MutationObserver(() => p.states.push({ state: button.textContent, at: performance.now() }))
    .observe(button, { childList: true, characterData: true, subtree: true });
  const play = HTMLMediaElement.prototype.play;
  HTMLMediaElement.prototype.play = function () {
    const promise = play.call(this);
    const record = { at: performance.now(), outcome: "pending" };
    p.plays.push(record);
    if (promise && promise.then) promise.then(() => { record.outcome = "played"; },
                                              e => { record.outcome = (e && e.name) || "refused"; });
    return promise;
  };
  let left = null, right = null, ctx = null;
  // In the tap, ahead of the page's own handler: WebKit lets an AudioContext
  // run only from a gesture. The element's output goes through the graph.
  button.addEventListener("click", () => {
    if (p.tapAt !== null) return;
    p.tapAt = performance.now();
    ctx = new AudioContext();
    const source = ctx.createMediaElementSource(audio);
    const split = ctx.createChannelSplitter(2);
    left = ctx.createAnalyser(); right = ctx.createAnalyser();
    for (const a of [left, right]) { a.fftSize = 8192; a.smoothingTimeConstant = 0; }
    source.connect(split);
    split.connect(left, 0);
    split.connect(right, 1);
    source.connect(ctx.destination);
    ctx.resume();
  }, true);
  const samples = new Float32Array(8192);
  setInterval(() => {
    if (!left || p.firstSound !== null) return;
    left.getFloatTimeDomainData(samples);
    if (samples.some(x => Math.abs(x) > 0.01)) p.firstSound = performance.now();
  }, 5);
  function peakNear(spectrum, hz, rate, size) {
    const bin = Math.round(hz * size / rate);
    let best = -999;
    for (let i = Math.max(0, bin - 3); i <= Math.min(spectrum.length - 1, bin + 3); ++i)
      if (isFinite(spectrum[i])) best = Math.max(best, spectrum[i]);
    return best;
  }
  function channel(a) {
    const spectrum = new Float32Array(a.frequencyBinCount);
    a.getFloatFrequencyData(spectrum);
    a.getFloatTimeDomainData(samples);
    let sum = 0;
    for (const x of samples) sum += x * x;
    return { atLeft: peakNear(spectrum, %(left)d, ctx.sampleRate, a.fftSize),
             atRight: peakNear(spectrum, %(right)d, ctx.sampleRate, a.fftSize), rms: Math.sqrt(sum / samples.length) };
  }
  setInterval(() => {
    if (left) p.levels = { left: channel(left), right: channel(right) };
    p.context = ctx && ctx.state;
  }, 250);
})();
""" % {"left": LEFT_HZ, "right": RIGHT_HZ}

SNAPSHOT = r"""
(() => {
  const p = window.__probe || {};
  const audio = document.getElementById("player"), button = document.getElementById("state");
  return JSON.stringify({
    state: button.textContent, colour: button.dataset.colour, rtc: typeof window.RTCPeerConnection === "function",
    media: audio.srcObject ? "webrtc" : (audio.getAttribute("src") || "none"),
    currentTime: audio.currentTime, paused: audio.paused,
    tapAt: p.tapAt, firstSound: p.firstSound, states: p.states, plays: p.plays, levels: p.levels, context: p.context,
    now: performance.now(),
  });
})()
"""


def start_xvfb():
    """An X server of the test's own; returns (process, display)."""
    read, write = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "480x900x24", "-nolisten", "tcp"],
                            pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read, 16)
        if not chunk:
            break
        number += chunk
    os.close(read)
    if not number.strip():
        raise SystemExit("FAILED  Xvfb did not start")
    return proc, ":" + number.decode().strip()


class WebKitWindow:
    """A GTK window holding a WebKit view that may play media only from a gesture."""

    def __init__(self):
        import gi
        gi.require_version("Gtk", "3.0")
        gi.require_version("WebKit2", "4.1")
        from gi.repository import GLib, Gtk, WebKit2
        self.GLib, self.Gtk, self.WebKit2 = GLib, Gtk, WebKit2
        Gtk.init([])
        # With its caches on, WebKitGTK (whose media loads go through them) at
        # times keeps reading an endless response the page has let go of: the
        # /stream connection outlived the page that way in about half the
        # runs here, and in none with caching off. The page cannot reach that
        # cache; what is tested is what the page lets go of.
        WebKit2.WebContext.get_default().set_cache_model(WebKit2.CacheModel.DOCUMENT_VIEWER)
        self.content = WebKit2.UserContentManager()
        policies = WebKit2.WebsitePolicies(autoplay=WebKit2.AutoplayPolicy.ALLOW_WITHOUT_SOUND)
        self.view = WebKit2.WebView(user_content_manager=self.content, website_policies=policies)
        settings = self.view.get_settings()
        settings.set_media_playback_requires_user_gesture(True)
        settings.set_enable_webaudio(True)
        settings.set_enable_write_console_messages_to_stdout(True)
        self.window = Gtk.Window(title=TITLE)
        self.window.set_default_size(WIDTH, HEIGHT)
        self.window.move(0, 0)
        self.window.add(self.view)
        self.window.show_all()
        self.loaded = False
        self.view.connect("load-changed", self._load_changed)

    def _load_changed(self, view, event):
        if event == self.WebKit2.LoadEvent.FINISHED:
            self.loaded = True

    def pump(self, seconds):
        end = time.monotonic() + seconds
        context = self.GLib.MainContext.default()
        while time.monotonic() < end:
            while context.pending():
                context.iteration(False)
            time.sleep(0.01)

    def until(self, predicate, timeout):
        """The first true value of predicate() within timeout seconds, with
        the window's events handled meanwhile; else None."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            value = predicate()
            if value:
                return value
            self.pump(0.05)
        return None

    def load(self, url, before=None):
        self.content.remove_all_scripts()
        if before:
            self.content.add_script(self.WebKit2.UserScript(
                before, self.WebKit2.UserContentInjectedFrames.TOP_FRAME,
                self.WebKit2.UserScriptInjectionTime.START, None, None))
        self.loaded = False
        self.view.load_uri(url)
        return self.until(lambda: self.loaded, 30)

    def js(self, script, timeout=10):
        """The string value of script, run in the page."""
        box = {}

        def done(view, result, _):
            try:
                box["value"] = view.evaluate_javascript_finish(result).to_string()
            except Exception as e:  # a script error is the test's failure, said as such
                box["error"] = str(e)
        self.view.evaluate_javascript(script, -1, None, None, None, done, None)
        self.until(lambda: box, timeout)
        if "error" in box:
            raise RuntimeError(box["error"])
        return box.get("value")

    def snapshot(self):
        return json.loads(self.js(SNAPSHOT))

    def tap_button(self):
        """A real click in the middle of the page's button."""
        rect = json.loads(self.js('JSON.stringify(document.getElementById("state").getBoundingClientRect())'))
        found = self._xdotool(["search", "--onlyvisible", "--name", TITLE]).split()
        if not found:
            raise RuntimeError("no window named " + TITLE)
        self._xdotool(["mousemove", "--window", found[-1], str(int(rect["x"] + rect["width"] / 2)),
                       str(int(rect["y"] + rect["height"] / 2)), "click", "1"])

    def _xdotool(self, args):
        # Run beside the main loop: the click is only delivered while it runs.
        proc = subprocess.Popen(["xdotool"] + args, stdout=subprocess.PIPE, text=True)
        self.until(lambda: proc.poll() is not None, 10)
        return proc.stdout.read() if proc.poll() == 0 else ""

    def close(self):
        self.window.destroy()
        self.pump(0.2)


def level_reached(web, host, predicate, timeout):
    """Whether the host reports an output level satisfying predicate within
    timeout seconds from now, the window's events handled meanwhile."""
    start = now_ms()
    return web.until(lambda: any(predicate(level) for (_, level) in host.levels_after(start)), timeout) is not None


def separation(s):
    lv = s.get("levels") or {}
    if not lv:
        return None, None
    return lv["left"]["atLeft"] - lv["left"]["atRight"], lv["right"]["atRight"] - lv["right"]["atLeft"]


def stereo(s):
    l, r = separation(s)
    return l is not None and l >= 20 and r >= 20 and s["levels"]["left"]["rms"] > 0.01


def listen_and_leave(web, host, name, before, media, state):
    """Loads the page, taps, checks what plays and that the host is muted,
    leaves, and checks the host unmutes. Returns tap to first sound in ms."""
    if not check(web.load(PAGE, before), "%s: the page loads" % name):
        return None
    web.js(PROBE)
    web.pump(0.5)
    check(web.snapshot()["state"] == "TAP TO LISTEN", "%s: the page waits for a tap" % name)
    web.tap_button()

    sounding = web.until(lambda: (lambda s: s if s["firstSound"] is not None else None)(web.snapshot()), 10)
    s = web.snapshot()
    if not check(sounding is not None, "%s: sound comes out of the element (%s, plays %s, context %s)"
                 % (name, s["state"], [p["outcome"] for p in s["plays"]], s["context"])):
        return None
    first = sounding["firstSound"] - sounding["tapAt"]
    print("        first sound %.0f ms after the tap" % first)
    if media == "/stream":
        check(first <= 2000, "%s: the MP3 stream sounds within 2 s of the tap (%.0f ms)" % (name, first))
    shown = [e["state"] for e in s["states"]]
    check(s["state"] == state and s["media"] == media,
          "%s: the page says %s and plays %s (%s, %s; shown %s)" % (name, state, media, s["state"], s["media"], shown))
    if media == "/stream":
        check("CONNECTING..." not in shown and "RECONNECTING..." not in shown,
              "%s: the page went to the MP3 stream at once (shown %s)" % (name, shown))

    best = web.until(lambda: (lambda x: x if stereo(x) else None)(web.snapshot()), 10)
    l, r = separation(best or web.snapshot())
    print("        left channel: own tone %s dB above the right's; right channel: %s dB above the left's"
          % (None if l is None else round(l, 1), None if r is None else round(r, 1)))
    check(best is not None, "%s: each channel carries its own tone >= 20 dB above the other" % name)
    t = web.snapshot()["currentTime"]
    check(web.until(lambda: web.snapshot()["currentTime"] >= t + 1.5, 5) is not None,
          "%s: the element keeps playing" % name)
    check(level_reached(web, host, lambda level: level < -90, 5),
          "%s: the computer is muted while the page plays" % name)

    web.load("about:blank")
    check(level_reached(web, host, lambda level: level > -20, 5),
          "%s: leaving the page unmutes the computer within 5 s" % name)
    return first


def refused_play(web, host):
    """The button pressed by a script, long after any gesture: WebKit refuses
    the element's play(), and the page must not claim to play."""
    name = "refused play()"
    if not check(web.load(PAGE, WITHOUT_WEBRTC), "%s: the page loads" % name):
        return
    web.js(PROBE)
    # Beyond the second over which WebKit carries a gesture into a timer.
    web.js('setTimeout(() => document.getElementById("state").click(), 1500); "ok"')
    refused = web.until(lambda: (lambda s: s if any(p["outcome"] == "NotAllowedError" for p in s["plays"]) else None)(
        web.snapshot()), 10)
    s = web.snapshot()
    if not check(refused is not None, "%s: WebKit refused the element's play() (%s)"
                 % (name, [p["outcome"] for p in s["plays"]])):
        return
    web.pump(3)
    s = web.snapshot()
    shown = [e["state"] for e in s["states"]]
    check(s["state"] == "TAP TO LISTEN", "%s: the page is back at TAP TO LISTEN (%s; shown %s)" % (name, s["state"], shown))
    check(s["media"] == "none", "%s: and let go of the stream (%s)" % (name, s["media"]))
    unmuted = level_reached(web, host, lambda level: level > -20, 5)
    check(unmuted, "%s: the computer is not muted (the plug-in counts %s MP3 listener(s))" % (name, status_page_listeners()))
    web.load("about:blank")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", required=True)
    ap.add_argument("--plugin", required=True)
    args = ap.parse_args()
    in_private_network([os.path.abspath(__file__)] + sys.argv[1:])

    for tool in ("Xvfb", "xdotool"):
        if shutil.which(tool) is None:
            check(False, "%s is installed" % tool)
            return summary()
    xvfb, display = start_xvfb()
    os.environ["DISPLAY"] = display
    # No sound card here: GStreamer's fake audio sink, which consumes in real
    # time, stands in for one, so the element's clock runs as on a phone.
    os.environ["GST_PLUGIN_FEATURE_RANK"] = "fakeaudiosink:MAX"
    runtime = tempfile.mkdtemp(prefix="vorna-webkit-")
    os.environ.setdefault("XDG_RUNTIME_DIR", runtime)
    os.environ["HOME"] = runtime  # WebKit's caches and storage go with the run

    host = Host(args.host, args.plugin, LEFT_HZ, RIGHT_HZ)
    web = None
    try:
        if check(wait_for_port(), "the plug-in serves port 3000"):
            check(host.wait_level(lambda level: level > -20, 10), "the host plays unmuted before anyone listens")
            web = WebKitWindow()
            web.load("about:blank")
            has_rtc = web.js('String(typeof window.RTCPeerConnection === "function")') == "true"
            print("        this WebKit %s RTCPeerConnection" % ("has" if has_rtc else "has no"))
            for name, before in (("no RTCPeerConnection", WITHOUT_WEBRTC), ("RTCPeerConnection throws", THROWING_WEBRTC)):
                listen_and_leave(web, host, name, before, "/stream", "MP3 FALLBACK")
            refused_play(web, host)
            if has_rtc:
                listen_and_leave(web, host, "WebRTC", None, "webrtc", "ON AIR")
    finally:
        if web is not None:
            web.close()
        host.stop()
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(runtime, ignore_errors=True)
    return summary()


if __name__ == "__main__":
    sys.exit(main())
