#!/usr/bin/python3
"""A note from the /listen page in Chromium while the host plays: NOTE
freezes the moment the page was playing, the text is typed as a phone's
keyboard types it, SEND says SENT, and the host prints the note with the
position the page froze. That position is checked against the DAW's own:
/position asked just before and just after the press, less the page's
estimate of how far behind it plays, within 0.25 s. The day's notes file and
marker list hold it.

    notes_page.py --host build/tools/vorna-host --plugin <VORNA.vst3>

It runs in a network namespace of its own (so as root), as browser_listen.py.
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

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from listen_support import Host, in_private_network, tap_to_listen, wait_for_port  # noqa: E402
from devtools import DevToolsChromium  # noqa: E402

from peer_support import check, summary, wait_for  # noqa: E402

PAGE = "http://10.77.0.1:3000/listen"
TEXT = "bass booms in the kitchen \u2014 2nd chorus"
WITHIN_S = 0.25


def daw_position():
    with urllib.request.urlopen("http://10.77.0.1:3000/position", timeout=5) as r:
        return json.loads(r.read())["position"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", required=True)
    ap.add_argument("--plugin", required=True)
    args = ap.parse_args()
    in_private_network([os.path.abspath(__file__)] + sys.argv[1:])

    home = tempfile.mkdtemp(prefix="vorna-notes-page-")
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"))
    host = Host(args.host, args.plugin, env=env)
    browser = None

    def page(expression):
        result = browser.call("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                                   "awaitPromise": True, "userGesture": True}, page=True)
        return result.get("result", {}).get("value")

    try:
        if not check(wait_for_port(), "the plug-in serves port 3000"):
            return summary()
        browser = DevToolsChromium(PAGE)
        wait_for(lambda: page("document.readyState") == "complete", 10)
        on_air = tap_to_listen(page, "document.body.dataset.state === 'ON AIR' && "
                                     "/MS BEHIND/.test(document.getElementById('detail').textContent)", 40)
        if not check(on_air, "the page is ON AIR with its estimate of how far behind it plays"):
            print("        state:", page("document.body.dataset.state"), page("document.getElementById('detail').textContent"))
            return summary()
        time.sleep(3)  # past the start-up handover, if the page makes one

        before = daw_position()
        page("document.getElementById('note-open').click()")
        frozen = wait_for(lambda: page("document.getElementById('note-at').dataset.seconds || null"), 5)
        after = daw_position()
        if not check(frozen is not None, "NOTE freezes a position (%s)" % page("document.getElementById('note-at').textContent")):
            return summary()
        frozen = float(frozen)
        behind = float(page("document.getElementById('note-at').dataset.behind"))
        print("        /position %.3f before and %.3f after the press; the page froze %.3f, %.0f ms behind"
              % (before, after, frozen, behind * 1000))
        check(0 < behind < 1.0, "the page's estimate is that of a WebRTC lane (%.0f ms)" % (behind * 1000))
        check(before - behind - WITHIN_S <= frozen <= after - behind + WITHIN_S,
              "the frozen position is the DAW's less the page's estimate, within %.2f s" % WITHIN_S)

        # Typed into the focused boxes as a phone's keyboard types.
        page("document.getElementById('note-name').focus()")
        browser.call("Input.insertText", {"text": "Ann"}, page=True)
        page("document.getElementById('note-text').focus()")
        browser.call("Input.insertText", {"text": TEXT}, page=True)
        sent_at = time.monotonic()
        for kind in ("keyDown", "keyUp"):
            browser.call("Input.dispatchKeyEvent", {"type": kind, "key": "Enter", "code": "Enter",
                                                    "windowsVirtualKeyCode": 13}, page=True)
        said = wait_for(lambda: page("document.getElementById('note-result').textContent || null"), 5)
        check(said is not None and said.startswith("SENT"), "the page says SENT (%r)" % said)
        line = wait_for(lambda: next((l for l in list(host.lines) if l.startswith("note ")), None), 5)
        took = time.monotonic() - sent_at
        check(line is not None, "the host prints the note: %r" % line)
        if line is not None:
            print("        the host printed it %.0f ms after the Enter" % (took * 1000))
            m = re.search(r"position=([\d.]+)", line)
            printed = float(m.group(1)) if m else -1
            check(abs(printed - frozen) < 0.0015, "the host prints the position the page froze (%.3f)" % printed)
            check('name="Ann"' in line and ('text="%s"' % TEXT) in line, "with the name and the text")
        check(page("localStorage.getItem('vorna-name')") == "Ann", "the phone keeps the name")

        day = datetime.date.today().isoformat()
        folder = os.path.join(home, "data", "vorna", "notes")
        text_file = os.path.join(folder, "notes-%s.txt" % day)
        marker_file = os.path.join(folder, "markers-%s.csv" % day)
        held = os.path.isfile(text_file) and TEXT in open(text_file, encoding="utf-8").read()
        check(held, "the notes file holds it")
        markers = open(marker_file, encoding="utf-8").read() if os.path.isfile(marker_file) else ""
        check(markers == "%.3f,Ann,%s\n" % (round(frozen, 3), TEXT), "the marker list holds it: %r" % markers)
    finally:
        if browser is not None:
            browser.close()
        host.stop()
        shutil.rmtree(home, ignore_errors=True)
    return summary()


if __name__ == "__main__":
    sys.exit(main())
