#!/usr/bin/python3
"""The headless host says why port 3000 is not served, and prints no address
that cannot be reached:

  port-held    another program (a Python listener) holds port 3000: the host
               names it, prints no URL; once it lets go the plug-in takes the
               port within a few seconds by itself, the host prints where to
               listen, and a phone plays (/discover answers, /stream is MP3);
  rate         at 96000 and 88200 Hz the host names the rate and the rates
               taken, and prints no URL.

In a network namespace of the test's own, so port 3000 is this run's alone."""

import os
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from listen_support import in_private_network  # noqa: E402
from peer_support import Host, check, summary  # noqa: E402

# Lines that tell someone where to listen; none may come while nothing serves.
URL_MARKS = ("Listen with", "Listen on your phone", "Lossless:", "from the LAN", ":3000/")

HOLDER = r"""
import socket, sys
s = socket.socket()
s.bind(("0.0.0.0", 3000))
s.listen(8)
print("held", flush=True)
sys.stdin.read()
"""


def url_lines(lines):
    return [l for l in lines if any(mark in l for mark in URL_MARKS)]


def wait_line(host, predicate, timeout, after=0):
    """The first line from line number after on that satisfies predicate, or None."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        with host.lock:
            found = next((l for l in host.lines[after:] if predicate(l)), None)
        if found is not None:
            return found
        time.sleep(0.05)
    return None


def get(path, want_bytes):
    """The reply's status line and up to want_bytes of its body."""
    try:
        s = socket.create_connection(("127.0.0.1", 3000), timeout=5)
    except OSError as e:
        return "no connection (%s)" % e, b""
    s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % path).encode())
    data = b""
    end = time.monotonic() + 8
    while b"\r\n\r\n" not in data or len(data.split(b"\r\n\r\n", 1)[1]) < want_bytes:
        if time.monotonic() > end:
            break
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    s.close()
    head, _, body = data.partition(b"\r\n\r\n")
    return head.split(b"\r\n", 1)[0].decode(errors="replace"), body


def port_held(host_path, bundle):
    holder = subprocess.Popen(["/usr/bin/python3", "-c", HOLDER], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    host = None
    try:
        check(holder.stdout.readline().strip() == "held", "a Python listener holds port 3000")
        host = Host(host_path, bundle, ["--tone", "440"])
        expected = ("Not ready: port 3000 is in use by python3 (pid %d); trying again every 3 s" % holder.pid)
        said = wait_line(host, lambda l: l.startswith("Not ready:"), 15)
        check(said == expected, "the host names the holder: %r" % said)

        # Several retries' worth, long enough for a URL to have been printed.
        time.sleep(4)
        with host.lock:
            early = url_lines(host.lines)
        check(not early, "no URL while the port is held: %r" % early)

        holder.stdin.close()
        holder.wait(10)
        freed = time.monotonic()
        with host.lock:
            seen = len(host.lines)
        ready = wait_line(host, lambda l: l.startswith("Listen with:"), 10, seen)
        check(ready == "Listen with:  ffplay http://127.0.0.1:3000/stream",
              "the host prints where to listen once the port is freed (%s)" % (
                  "after %.1f s" % (time.monotonic() - freed) if ready else "not within 10 s"))
        phone = wait_line(host, lambda l: l.startswith("Listen on your phone"), 5, seen)
        check(phone == "Listen on your phone: http://10.77.0.1:3000/listen", "and the phone's URL: %r" % phone)

        line, body = get("/discover", 1)
        check(line == "HTTP/1.1 200 OK", "/discover answers: %r" % line)
        line, body = get("/stream", 8192)
        check(line == "HTTP/1.1 200 OK" and len(body) >= 8192 and body[0] == 0xFF and (body[1] & 0xE0) == 0xE0,
              "/stream plays MP3 (%r, %d bytes, starts %s)" % (line, len(body), body[:2].hex()))
    finally:
        if holder.poll() is None:
            holder.kill()
        if host is not None:
            host.stop()
            print("\n".join(host.lines[:40]), flush=True)


def refused_rate(host_path, bundle, rate):
    host = Host(host_path, bundle, ["--tone", "440", "--rate", str(rate)])
    try:
        expected = "Not ready: rate %d Hz is not taken: VORNA streams at 32000, 44100 or 48000 Hz" % rate
        said = wait_line(host, lambda l: l.startswith("Not ready:"), 15)
        check(said == expected, "at %d Hz the host names the rate and the rates taken: %r" % (rate, said))
        wait_line(host, lambda l: l.startswith("status "), 5)
        time.sleep(1)
        with host.lock:
            printed = url_lines(host.lines)
        check(not printed, "at %d Hz no URL: %r" % (rate, printed))
    finally:
        host.stop()


def main():
    in_private_network([os.path.abspath(__file__)] + sys.argv[1:])
    host_path, bundle, case = sys.argv[1], sys.argv[2], sys.argv[3]
    if case == "port-held":
        port_held(host_path, bundle)
    else:
        for rate in (96000, 88200):
            refused_rate(host_path, bundle, rate)
    return summary()


if __name__ == "__main__":
    sys.exit(main())
