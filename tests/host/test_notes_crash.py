#!/usr/bin/python3
"""A note is on disk before the phone is told it was sent: the host is killed
(SIGKILL, as a crashing DAW goes) at once after a note's reply, and again at
once after it printed another, and the day's notes file and marker list hold
both, readable by their owner only. Also prints how long a note took from its
POST to the host's line (a benchmark, not a bound)."""

import datetime
import json
import os
import re
import shutil
import signal
import stat
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from peer_support import Host, check, request, summary, wait_for, wait_for_port  # noqa: E402


def note(position, text):
    return json.dumps({"position": position, "playing": True, "name": "Ann", "text": text}).encode()


def launch(host_path, bundle, home):
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"))
    host = Host(host_path, bundle, ["--tone", "440"], env=env)
    check(wait_for_port(), "the host serves port 3000")
    return host


def kill(host):
    host.proc.send_signal(signal.SIGKILL)
    host.proc.wait(10)
    wait_for(lambda: not os.path.exists("/proc/%d" % host.proc.pid), 5)


def main():
    host_path, bundle = sys.argv[1], sys.argv[2]
    home = tempfile.mkdtemp(prefix="vorna-notes-home-")
    folder = os.path.join(home, "data", "vorna", "notes")
    try:
        # Killed the moment the reply is in: the note was written and synced
        # before the reply went out.
        host = launch(host_path, bundle, home)
        status, _, body, took = request("/notes", "POST", note(12.345, "first, before the kill"))
        kill(host)
        check(status == 200 and body == b"sent\n", "the first note is sent (%d %r)" % (status, body))
        print("POST /notes answered in %.1f ms (written and synced first)" % (took * 1000))

        # Killed the moment the host printed the note.
        host = launch(host_path, bundle, home)
        started = time.monotonic()
        status, _, body, _ = request("/notes", "POST", note(61.05, "second \u2014 printed, then killed"))
        line = wait_for(lambda: next((l for l in list(host.lines) if l.startswith("note ")), None), 5)
        printed_after = time.monotonic() - started
        kill(host)
        check(status == 200, "the second note is sent (%d)" % status)
        check(line is not None and "at 1:01.1 position=61.050 playing" in line
              and 'text="second \u2014 printed, then killed"' in line, "the host printed it: %r" % line)
        print("the host printed the note %.0f ms after its POST" % (printed_after * 1000))

        day = datetime.date.today().isoformat()
        text_file = os.path.join(folder, "notes-%s.txt" % day)
        marker_file = os.path.join(folder, "markers-%s.csv" % day)
        for path in (text_file, marker_file):
            check(os.path.isfile(path), "%s exists" % os.path.basename(path))
        if os.path.isfile(text_file) and os.path.isfile(marker_file):
            with open(text_file, encoding="utf-8") as f:
                lines = f.read().splitlines()
            check(len(lines) == 2 and re.search(r"  0:12\.3  Ann: first, before the kill$", lines[0])
                  and re.search(r"  1:01\.1  Ann: second \u2014 printed, then killed$", lines[1]),
                  "the notes file holds both: %r" % lines)
            with open(marker_file, encoding="utf-8") as f:
                markers = f.read()
            check(markers == '12.345,Ann,"first, before the kill"\n61.050,Ann,"second \u2014 printed, then killed"\n',
                  "the marker list holds both: %r" % markers)
            for path in (text_file, marker_file, folder):
                mode = stat.S_IMODE(os.stat(path).st_mode)
                check(mode & 0o077 == 0, "%s is its owner's only (%o)" % (os.path.basename(path), mode))
    finally:
        shutil.rmtree(home, ignore_errors=True)
    return summary()


if __name__ == "__main__":
    sys.exit(main())
