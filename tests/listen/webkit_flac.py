#!/usr/bin/python3
"""WebKitGTK plays /stream.flac.

The built bundle runs in the headless host; a WebKitGTK view (the engine of
Safari, through python3-gi) loads a page from the plug-in's origin whose
<audio> element plays /stream.flac. Its currentTime must advance by several
seconds, with no media error, while the plug-in counts the listener and
mutes the host. WebKit plays through GStreamer; with no sound card here, the
fake audio sink (which keeps real time) is ranked above every real one.

Run it under an X server:
    xvfb-run -a webkit_flac.py HOST PLUGIN
"""

import os
import sys
import time

# Before GStreamer starts in WebKit's web process, which inherits it.
os.environ["GST_PLUGIN_FEATURE_RANK"] = "fakeaudiosink:MAX"

import gi  # noqa: E402

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import GLib, Gtk, WebKit2  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from peer_support import Host, check, require_test_network, summary, wait_for_port  # noqa: E402
from peer_support import status_page_listeners  # noqa: E402

PAGE = """<!doctype html><meta charset=utf-8>
<audio id=a src="/stream.flac" autoplay></audio>
<script>
const a = document.getElementById("a");
window.state = () => JSON.stringify({ t: a.currentTime, paused: a.paused, error: a.error ? a.error.code : 0,
                                      ready: a.readyState });
a.play().catch(e => { window.playError = String(e); });
</script>"""


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    require_test_network()
    host = Host(sys.argv[1], sys.argv[2], ["--tone", "440", "--gain", "0.5"])
    try:
        if not check(wait_for_port(), "the plug-in serves port 3000"):
            return summary()

        # Autoplay allowed, as a tap would; and a real window: WebKit defers
        # loading media in a page that is not on screen.
        view = WebKit2.WebView(website_policies=WebKit2.WebsitePolicies(autoplay=WebKit2.AutoplayPolicy.ALLOW))
        settings = view.get_settings()
        settings.set_media_playback_requires_user_gesture(False)
        settings.set_enable_media(True)
        window = Gtk.Window()
        window.add(view)
        window.show_all()
        loaded_at = time.monotonic()
        view.load_html(PAGE, "http://127.0.0.1:3000/")  # the plug-in's origin

        import json
        samples = []

        def ask():
            def done(v, result):
                try:
                    value = v.evaluate_javascript_finish(result)
                    samples.append((time.monotonic(), json.loads(value.to_string())))
                except Exception as e:  # the page may not have run its script yet
                    samples.append((time.monotonic(), {"exception": str(e)}))
            view.evaluate_javascript("window.state ? window.state() : '{}'", -1, None, None, None, done)
            return True

        GLib.timeout_add(250, ask)
        loop = GLib.MainLoop()
        start = time.monotonic()
        GLib.timeout_add(200, lambda: (loop.quit() if time.monotonic() - start > 40 or advanced(samples) else True))
        loop.run()

        first = next((s for (_, s) in samples if s.get("t", 0) > 0), None)
        last = samples[-1][1] if samples else {}
        print("        first playing sample:", first, " last:", last)
        print_start(samples, loaded_at)
        check(advanced(samples), "WebKitGTK: currentTime of /stream.flac advances by 4 s")
        check(all(s.get("error", 0) == 0 for (_, s) in samples), "WebKitGTK: no media error")
        check(status_page_listeners() == 1, "the plug-in counts WebKit's connection")
        check(host.wait_level(lambda level: level < -90, 5), "the host is muted while WebKit listens")
        window.destroy()
    finally:
        host.stop()
    return summary()


def print_start(samples, loaded_at):
    """How soon the element played after the page loaded, and how far its
    currentTime fell behind the wall clock in the 3 s after that (a player
    that starts with an empty buffer stops while it fills it)."""
    playing = [(at, s["t"]) for (at, s) in samples if s.get("t", 0) > 0]
    if not playing:
        return
    at0, t0 = playing[0]
    within = [(at, t) for (at, t) in playing if at - at0 <= 3.0]
    lag = max((at - at0) - (t - t0) for (at, t) in within)
    print("        page load to playing: %.0f ms; behind the wall clock in the 3 s after: %.0f ms"
          % ((at0 - loaded_at) * 1000, lag * 1000))


def advanced(samples):
    times = [s["t"] for (_, s) in samples if "t" in s and s["t"] > 0]
    return len(times) >= 2 and times[-1] - times[0] >= 4.0


if __name__ == "__main__":
    sys.exit(main())
