#!/usr/bin/python3
"""A note from the /listen page in WebKitGTK (the engine of every iPhone
browser) under Xvfb, stamped with the moment heard, as note_heard.py checks
it for Chromium: the host plays the file whose pitch steps once a second,
WebKit plays the page's lane (whichever this WebKit takes) into the test's
own PulseAudio null sink, whose monitor is recorded; NOTE is clicked for
real (xdotool), and the host's printed stamp and the marker list must name
the position in the file heard at the click within 0.25 s.

    webkit_note_heard.py --host build/tools/vorna-host --plugin <VORNA.vst3>

It runs in a network namespace of its own (so as root).
"""

import argparse
import datetime
import os
import re
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from listen_support import Host, in_private_network, wait_for_port  # noqa: E402
from peer_support import check, summary  # noqa: E402
from webkit_listen import PAGE, WebKitWindow, start_xvfb  # noqa: E402
from webkit_note import click_on  # noqa: E402
from note_heard import (RATE, SECONDS, WITHIN_S, Ear, circular_gap, heard_position, pitch_of_second,  # noqa: E402
                        pitch_track, write_steps)

# When the page saw the click on NOTE, on its clock of the day (the machine's,
# as the recording's): taken before the page's own handler runs.
TAP_CLOCK = """
document.addEventListener("click", e => {
  if (e.target && e.target.id === "note-open") window.vornaTap = performance.timeOrigin + performance.now();
}, true);
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", required=True)
    ap.add_argument("--plugin", required=True)
    args = ap.parse_args()
    in_private_network([os.path.abspath(__file__)] + sys.argv[1:])

    home = tempfile.mkdtemp(prefix="vorna-webkit-heard-")
    steps = os.path.join(home, "steps.wav")
    write_steps(steps)
    xvfb, display = start_xvfb()
    os.environ["DISPLAY"] = display
    os.environ.setdefault("XDG_RUNTIME_DIR", home)
    os.environ["HOME"] = home
    data = os.path.join(home, "data")
    host = Host(args.host, args.plugin, env=dict(os.environ, XDG_DATA_HOME=data), extra=["--file", steps])
    ear = Ear(home)
    web = None
    try:
        if not check(wait_for_port(), "the plug-in serves port 3000"):
            return summary()
        if not check(ear.wait_ready(), "the sound server of the test's own runs"):
            return summary()
        ear.record()
        # WebKit's media go out through GStreamer: to that server's sink.
        os.environ["PULSE_SERVER"] = ear.env["PULSE_SERVER"]
        os.environ["GST_PLUGIN_FEATURE_RANK"] = "pulsesink:MAX"
        web = WebKitWindow()
        web.load(PAGE, before=TAP_CLOCK)
        web.tap_button()
        playing = web.until(lambda: web.js("String(document.body.dataset.state)") in ("ON AIR", "MP3 FALLBACK")
                            and web.js("String(document.getElementById('player').currentTime > 1)") == "true", 40)
        state = web.js("String(document.body.dataset.state)")
        if not check(playing, "the page plays (%s)" % state):
            return summary()
        web.pump(3.5)  # steps heard before the click

        click_on(web, "note-open")
        frozen = web.until(lambda: web.js("String(document.getElementById('note-at').dataset.seconds || '')"), 5)
        if not check(bool(frozen), "NOTE freezes a position"):
            return summary()
        tap = float(web.js("String(window.vornaTap)")) / 1000.0
        behind = float(web.js("document.getElementById('note-at').dataset.behind"))
        web.pump(2.5)  # steps heard after it
        recording, start = ear.take()

        web.js("document.getElementById('note-name').value = 'Cy'; document.getElementById('note-text').value = 'here'; ''")
        click_on(web, "note-send")
        said = web.until(lambda: web.js("document.getElementById('note-result').textContent"), 5)
        check(said is not None and said.startswith("SENT"), "the page says SENT (%r)" % said)
        line = web.until(lambda: next((l for l in list(host.lines) if l.startswith("note ")), None), 5)
        if not check(line is not None, "the host prints the note: %r" % line):
            return summary()
        m = re.search(r" at (\d+):(\d\d\.\d) position=([\d.]+) ", line)
        if not check(m is not None, "the note's line has its m:ss.s and its position: %r" % line):
            return summary()
        printed = float(m.group(3))

        track = pitch_track(recording, start)
        heard, disagree, found = heard_position(track, tap)
        loudest = max((db for (_, _, db) in track), default=None)
        if not check(heard is not None, "the pitch was heard stepping before and after the click (%.1f s recorded, "
                     "at most %s dB, steps %s)" % (len(recording) / RATE, None if loudest is None else round(loudest),
                                                   [round(t, 2) for (t, _) in found])):
            return summary()
        check(abs(disagree) < 0.1, "the steps just before and after the click agree on the moment (%+.0f ms)"
              % (disagree * 1000))
        stamp = printed % SECONDS
        print("        %s: heard %.3f s into the file at the click (%d Hz, its second %d); the note says %.3f (%s:%s), "
              "%+.0f ms; the page's estimate: %.0f ms behind"
              % (state, heard, pitch_of_second(int(heard)), int(heard), stamp, m.group(1), m.group(2),
                 ((stamp - heard + SECONDS / 2) % SECONDS - SECONDS / 2) * 1000, behind * 1000))
        check(circular_gap(stamp, heard) <= WITHIN_S, "the note's stamp names the moment heard, within %.2f s (%.3f s off)"
              % (WITHIN_S, circular_gap(stamp, heard)))

        day = datetime.date.today().isoformat()
        markers = os.path.join(data, "vorna", "notes", "markers-%s.csv" % day)
        kept = open(markers, encoding="utf-8").read() if os.path.isfile(markers) else ""
        mk = re.match(r"([\d.]+),Cy,here\n$", kept)
        check(mk is not None and circular_gap(float(mk.group(1)) % SECONDS, heard) <= WITHIN_S,
              "the marker list holds it at that moment: %r" % kept)
    finally:
        if web is not None:
            web.close()
        host.stop()
        ear.close()
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(home, ignore_errors=True)
    return summary()


if __name__ == "__main__":
    sys.exit(main())
