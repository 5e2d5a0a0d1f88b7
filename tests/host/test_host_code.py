#!/usr/bin/python3
"""The headless host prints where a phone listens: the /listen URL at this
computer's LAN address, and a QR code of it in UTF-8 half blocks that a real
decoder (zbarimg) reads back as exactly that URL."""

import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from listen_support import in_private_network  # noqa: E402

BLOCKS = {" ": (0, 0), "\u2580": (1, 0), "\u2584": (0, 1), "\u2588": (1, 1)}


# The address of the test's own network (listen_support.in_private_network):
# its one interface besides loopback holds it, and the default route. A phone
# on that network would reach the computer there and nowhere else.
ADDRESS = "10.77.0.1"


def check_code(out, start, url):
    """The failures in reading the QR code printed from out[start] on as url."""
    rows = []
    for line in out[start:]:
        if not line or any(c not in BLOCKS for c in line):
            break
        top, bottom = zip(*(BLOCKS[c] for c in line))
        rows += [top, bottom]
    width = len(rows[0]) if rows else 0
    print("code: %d lines of %d columns" % (len(rows) // 2, width))
    if width < 25 + 8 or any(len(r) != width for r in rows):
        return ["no square code after the URL %s" % url]
    # Printed characters are the light modules; scale up for the decoder.
    scale = 4
    with tempfile.NamedTemporaryFile(suffix=".pbm") as f:
        height = len(rows)
        body = bytearray()
        for r in rows:
            line = "".join(("0" if lit else "1") * scale for lit in r)
            body += ((line + "\n") * scale).encode()
        f.write(b"P1\n%d %d\n" % (width * scale, height * scale) + bytes(body))
        f.flush()
        decoded = subprocess.run(["zbarimg", "--quiet", "--raw", f.name], capture_output=True, text=True)
    if decoded.returncode != 0 or decoded.stdout.strip() != url:
        return ["zbarimg read %r (exit %d), not %s" % (decoded.stdout, decoded.returncode, url)]
    print("zbarimg reads", decoded.stdout.strip())
    return []


def main():
    in_private_network([os.path.abspath(__file__)] + sys.argv[1:])
    host, bundle = sys.argv[1], sys.argv[2]
    failures = []
    out = subprocess.run([host, "--plugin", bundle, "--seconds", "1"], capture_output=True, text=True,
                         timeout=40).stdout.splitlines()

    url = "http://%s:3000/listen" % ADDRESS
    said = [l for l in out if l.startswith("Listen on your phone: ")]
    if len(said) != 1 or said[0] != "Listen on your phone: " + url:
        failures.append("expected the line 'Listen on your phone: %s', got %r" % (url, said))
    else:
        failures += check_code(out, out.index(said[0]) + 1, url)

    for f in failures:
        print("FAIL:", f)
    print("ok" if not failures else "%d failure(s)" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
