#!/usr/bin/python3
"""The headless host prints each note as one line whose name and text are
each one quoted field (a JSON string), whatever a phone sent: a table of
hostile names is posted to /notes (each from an address of its own on
loopback, so that no address's quota is reached), and each line the host
prints reads back, field by field, as the name and the text the plug-in
kept (the route takes control characters out; a quote, a backslash, an
escape's look-alike and a Unicode line separator stay), with no character a
terminal would act on.

Usage: test_notes_names.py HOST BUNDLE
"""

import json
import os
import re
import shutil
import socket
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from peer_support import Host, check, summary, wait_for, wait_for_port  # noqa: E402

NAMES = [
    'Ann "the ear" B',
    '"',
    '""',
    "\\",
    "ends in a backslash \\",
    'back\\" text="forged',
    '"quoted already"',
    "\\n not a line end",
    "line\nend",
    "\x1b[2J\x1b]0;title\x07wiped",
    "\u009b2J",
    "sep\u2028arator\u2029 x",
    "caf\u00e9 \U0001f3a7 \u2014",
]
HEAD = re.compile(r"^note (\d+) at \d+:\d\d\.\d position=[\d.]+ playing name=")


def kept(name):
    """What the route keeps of a name: no control characters, trimmed."""
    return "".join(c for c in name if not (ord(c) < 0x20 or 0x7f <= ord(c) < 0xa0)).strip()


def post_from(source, body):
    """POST /notes from a loopback address of its own; the status code."""
    with socket.create_connection(("127.0.0.1", 3000), timeout=5, source_address=(source, 0)) as s:
        s.sendall(b"POST /notes HTTP/1.1\r\nHost: 127.0.0.1:3000\r\nContent-Type: application/json\r\n"
                  b"Content-Length: %d\r\n\r\n" % len(body) + body)
        reply = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            reply += chunk
    m = re.match(rb"HTTP/1\.1 (\d{3})", reply)
    return int(m.group(1)) if m else 0


def fields(line):
    """(name, text) read back from a note's line, or None when the line is not
    exactly its head, one quoted name, " text=" and one quoted text."""
    m = HEAD.match(line)
    if not m:
        return None
    decoder = json.JSONDecoder()
    try:
        name, end = decoder.raw_decode(line, m.end())
        if not isinstance(name, str) or line[m.end()] != '"' or not line.startswith(" text=\"", end):
            return None
        text, end = decoder.raw_decode(line, end + len(" text="))
    except (ValueError, IndexError):
        return None
    return (name, text) if isinstance(text, str) and end == len(line) else None


def main():
    host_path, bundle = sys.argv[1], sys.argv[2]
    home = tempfile.mkdtemp(prefix="vorna-notes-names-")
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"))
    host = Host(host_path, bundle, ["--tone", "440"], env=env)
    try:
        if not check(wait_for_port(), "the host serves port 3000"):
            return summary()
        for i, name in enumerate(NAMES):
            body = json.dumps({"position": 10.0 + i, "playing": True, "name": name,
                               "text": "said %s (%s)" % (name, name)}).encode()
            status = post_from("127.0.0.%d" % (10 + i), body)
            check(status == 200, "the note from %r is taken (%d)" % (name, status))

        def notes():
            with host.lock:
                return [l for l in host.lines if l.startswith("note ")]
        wait_for(lambda: len(notes()) >= len(NAMES), 5)
        printed = notes()
        check(len(printed) == len(NAMES), "one line a note (%d lines for %d notes)" % (len(printed), len(NAMES)))
        for name, line in zip(NAMES, printed):
            bad = [hex(ord(c)) for c in line if ord(c) < 0x20 or 0x7f <= ord(c) < 0xa0 or c in "\u2028\u2029"]
            check(bad == [], "%r: no character a terminal acts on is printed as it is (%s)" % (name, bad))
            got = fields(line)
            want = (kept(name), kept("said %s (%s)" % (name, name)))
            check(got == want, "%r: the name and the text read back, one field each: %s" % (name, line))
    finally:
        host.stop()
        shutil.rmtree(home, ignore_errors=True)
    return summary()


if __name__ == "__main__":
    sys.exit(main())
