#!/usr/bin/python3
"""A note from the /listen page in Chromium in private mode (a vorna.conf of
the test's own says `private = on`), one case a run:

key:         the page opened from the code's URL (the key in its fragment)
             plays; NOTE, SEND: SENT, the host prints the note and the day's
             files hold it.
no_key:      the page opened without the key asks for the code; NOTE says
             it was not sent and why (ASK FOR THE CODE), and a POST /notes
             the page makes itself without the key gets 401.
key_changed: the page opened with the key has frozen its note when a new key
             is made (the host's `newkey`); SEND is refused (401) and the
             page says ASK FOR THE CODE.

In each refused case the host prints no note and no notes file is made.

    note_private.py --host build/tools/vorna-host --plugin <VORNA.vst3> --case key|no_key|key_changed

It runs in a network namespace of its own (so as root), as browser_listen.py.
"""

import argparse
import datetime
import os
import re
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from listen_support import Host, in_private_network, tap_to_listen, wait_for_port  # noqa: E402
from devtools import DevToolsChromium  # noqa: E402

from peer_support import check, summary, wait_for  # noqa: E402

PAGE = "http://10.77.0.1:3000/listen"
PRIVATE_URL = re.compile(r"^Listen on your phone: (http://[0-9.]+:3000/listen)#key=([0-9a-f]{32})$")
TEXT = "vocal too loud in the hall"
CASES = ("key", "no_key", "key_changed")


def printed_keys(host, seconds=10.0):
    """The keys in the phone's URLs the host printed (once it sees the service
    served, a moment after the port answers)."""
    def keys():
        with host.lock:
            return [m.group(2) for m in (PRIVATE_URL.match(l) for l in host.lines) if m]
    wait_for(keys, seconds, 0.05)
    return keys()


def note_lines(host):
    with host.lock:
        return [l for l in host.lines if l.startswith("note ")]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", required=True)
    ap.add_argument("--plugin", required=True)
    ap.add_argument("--case", choices=CASES, required=True)
    args = ap.parse_args()
    in_private_network([os.path.abspath(__file__)] + sys.argv[1:])

    home = tempfile.mkdtemp(prefix="vorna-note-private-")
    os.makedirs(os.path.join(home, "config", "vorna"), mode=0o700)
    with open(os.path.join(home, "config", "vorna", "vorna.conf"), "w") as f:
        f.write("private = on\n")
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
               XDG_DATA_HOME=os.path.join(home, "data"))
    host = Host(args.host, args.plugin, env=env)
    browser = None
    folder = os.path.join(home, "data", "vorna", "notes")
    day = datetime.date.today().isoformat()

    def page(expression):
        result = browser.call("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                                   "awaitPromise": True, "userGesture": True}, page=True)
        return result.get("result", {}).get("value")

    def state():
        return page("document.body.dataset.state")

    def result():
        return page("document.getElementById('note-result').textContent || null")

    try:
        if not check(wait_for_port(), "the plug-in serves port 3000"):
            return summary()
        keys = printed_keys(host)
        if not check(len(keys) == 1, "the host prints the code's URL with the key: %r" % keys):
            return summary()
        url = PAGE + ("" if args.case == "no_key" else "#key=" + keys[0])
        browser = DevToolsChromium(url)
        wait_for(lambda: page("document.readyState") == "complete", 10)

        if args.case == "no_key":
            asked = wait_for(lambda: state() == "ASK FOR THE CODE", 10)
            check(asked, "the page opened without the key asks for the code (%s)" % state())
            page("document.getElementById('note-open').click()")
            said = wait_for(result, 5)
            check(said is not None and said.startswith("NOT SENT") and "ASK FOR THE CODE" in said,
                  "NOTE says it was not sent and why (%r)" % said)
            status = page("fetch('/notes', {method: 'POST', headers: {'Content-Type': 'application/json'}, "
                          "body: JSON.stringify({position: 1.5, playing: true, name: 'Eve', text: 'from the page'})})"
                          ".then(r => r.status)")
            check(status == 401, "a POST /notes from the page without the key gets 401 (%s)" % status)
        else:
            if not check(tap_to_listen(page, "document.body.dataset.state === 'ON AIR'"),
                         "the page opened with the key plays (%s)" % state()):
                return summary()
            page("document.getElementById('note-open').click()")
            frozen = wait_for(lambda: page("document.getElementById('note-at').dataset.seconds || null"), 5)
            if not check(frozen is not None, "NOTE freezes a position (%s)" % page(
                    "document.getElementById('note-at').textContent")):
                return summary()
            if args.case == "key_changed":
                before = len(keys)
                host.send("newkey")
                check(wait_for(lambda: len(printed_keys(host, 0)) > before, 5), "the host made a new key")
            page("document.getElementById('note-name').value = 'Ann'")
            page("document.getElementById('note-text').value = %r" % TEXT)
            page("document.getElementById('note-send').click()")
            said = wait_for(result, 5)
            if args.case == "key":
                check(said is not None and said.startswith("SENT"), "the page says SENT (%r)" % said)
                line = wait_for(lambda: next(iter(note_lines(host)), None), 5)
                check(line is not None and 'name="Ann"' in line and ('text="%s"' % TEXT) in line,
                      "the host prints the note: %r" % line)
                text_file = os.path.join(folder, "notes-%s.txt" % day)
                held = os.path.isfile(text_file) and TEXT in open(text_file, encoding="utf-8").read()
                check(held, "the day's notes file holds it")
                markers = os.path.join(folder, "markers-%s.csv" % day)
                kept = open(markers, encoding="utf-8").read() if os.path.isfile(markers) else ""
                check(kept.endswith(",Ann,%s\n" % TEXT), "the marker list holds it: %r" % kept)
                return summary()
            check(said is not None and said.startswith("NOT SENT") and "ASK FOR THE CODE" in said,
                  "SEND on the old key says it was not sent and why (%r)" % said)

        # The refused cases: nothing printed, nothing written.
        time.sleep(1.0)
        check(note_lines(host) == [], "the host prints no note: %r" % note_lines(host))
        written = sorted(os.listdir(folder)) if os.path.isdir(folder) else []
        check(written == [], "no notes file is made: %r" % written)
    finally:
        if browser is not None:
            browser.close()
        host.stop()
        shutil.rmtree(home, ignore_errors=True)
    return summary()


if __name__ == "__main__":
    sys.exit(main())
