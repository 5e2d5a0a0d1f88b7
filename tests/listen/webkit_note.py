#!/usr/bin/python3
"""A note from the /listen page in WebKitGTK (the engine of every iPhone
browser) under Xvfb, with real clicks and real key presses (xdotool): TAP TO
LISTEN, NOTE, the name and the text typed, Enter. The page says SENT, the host
prints the note with the position the page froze, and that position is the
DAW's (/position just before and just after the click) less the page's own
estimate of how far behind its lane plays, within 0.25 s. The files hold it.

    webkit_note.py --host build/tools/vorna-host --plugin <VORNA.vst3>

It runs in a network namespace of its own (so as root).
"""

import argparse
import datetime
import json
import os
import re
import shutil
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from listen_support import Host, in_private_network, wait_for_port  # noqa: E402
from peer_support import check, summary  # noqa: E402
from webkit_listen import PAGE, TITLE, WebKitWindow, start_xvfb  # noqa: E402

TEXT = "hats too harsh on the phone"
WITHIN_S = 0.25


def daw_position():
    with urllib.request.urlopen("http://10.77.0.1:3000/position", timeout=5) as r:
        return json.loads(r.read())["position"]


def click_on(web, element_id):
    """A real click in the middle of the element, scrolled into view first
    (the form may be below the fold of a phone-sized window)."""
    web.js('document.getElementById("%s").scrollIntoView({ block: "center" }); ""' % element_id)
    web.pump(0.3)
    rect = json.loads(web.js('JSON.stringify(document.getElementById("%s").getBoundingClientRect())' % element_id))
    found = web._xdotool(["search", "--onlyvisible", "--name", TITLE]).split()
    web._xdotool(["mousemove", "--window", found[-1], str(int(rect["x"] + rect["width"] / 2)),
                  str(int(rect["y"] + rect["height"] / 2)), "click", "1"])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", required=True)
    ap.add_argument("--plugin", required=True)
    args = ap.parse_args()
    in_private_network([os.path.abspath(__file__)] + sys.argv[1:])

    xvfb, display = start_xvfb()
    os.environ["DISPLAY"] = display
    os.environ["GST_PLUGIN_FEATURE_RANK"] = "fakeaudiosink:MAX"
    runtime = tempfile.mkdtemp(prefix="vorna-webkit-note-")
    os.environ.setdefault("XDG_RUNTIME_DIR", runtime)
    os.environ["HOME"] = runtime
    data = os.path.join(runtime, "data")
    host = Host(args.host, args.plugin, env=dict(os.environ, XDG_DATA_HOME=data))
    web = None
    try:
        if not check(wait_for_port(), "the plug-in serves port 3000"):
            return summary()
        web = WebKitWindow()
        web.load(PAGE)
        web.tap_button()
        playing = web.until(lambda: web.js("String(document.body.dataset.state)") in ("ON AIR", "MP3 FALLBACK")
                            and web.js("String(document.getElementById('player').currentTime > 1)") == "true", 40)
        state = web.js("String(document.body.dataset.state)")
        if not check(playing, "the page plays (%s)" % state):
            return summary()
        web.pump(2)

        before = daw_position()
        click_on(web, "note-open")
        frozen = web.until(lambda: web.js("String(document.getElementById('note-at').dataset.seconds || '')"), 5)
        after = daw_position()
        if not check(bool(frozen), "NOTE freezes a position (%s)" % web.js("document.getElementById('note-at').textContent")):
            return summary()
        frozen = float(frozen)
        behind = float(web.js("document.getElementById('note-at').dataset.behind"))
        print("        %s: /position %.3f before and %.3f after the click; the page froze %.3f, %.0f ms behind"
              % (state, before, after, frozen, behind * 1000))
        check(before - behind - WITHIN_S <= frozen <= after - behind + WITHIN_S,
              "the frozen position is the DAW's less the page's estimate, within %.2f s" % WITHIN_S)

        # Keys go to the focused window: with no window manager, focus it.
        found = web._xdotool(["search", "--onlyvisible", "--name", TITLE]).split()
        web._xdotool(["windowfocus", "--sync", found[-1]])
        click_on(web, "note-name")
        web._xdotool(["type", "--delay", "20", "Cy"])
        click_on(web, "note-text")
        web._xdotool(["type", "--delay", "20", TEXT])
        web._xdotool(["key", "Return"])
        said = web.until(lambda: web.js("document.getElementById('note-result').textContent"), 5)
        if not (said or "").startswith("SENT"):
            print("        typed: name %r, text %r" % (web.js("document.getElementById('note-name').value"),
                                                      web.js("document.getElementById('note-text').value")))
        check(said is not None and said.startswith("SENT"), "the page says SENT (%r)" % said)
        line = web.until(lambda: next((l for l in list(host.lines) if l.startswith("note ")), None), 5)
        check(line is not None, "the host prints the note: %r" % line)
        if line is not None:
            m = re.search(r"position=([\d.]+)", line)
            check(m is not None and abs(float(m.group(1)) - frozen) < 0.0015,
                  "the host prints the position the page froze")
            check('name="Cy"' in line and ('text="%s"' % TEXT) in line, "with the name and the text typed")
        day = datetime.date.today().isoformat()
        markers = os.path.join(data, "vorna", "notes", "markers-%s.csv" % day)
        held = open(markers, encoding="utf-8").read() if os.path.isfile(markers) else ""
        check(held == "%.3f,Cy,%s\n" % (round(frozen, 3), TEXT), "the marker list holds it: %r" % held)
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
