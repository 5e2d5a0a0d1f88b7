#!/usr/bin/python3
"""The built plug-in in the headless host, with real /stream listeners:

- a listener silences the host's output (after 250 ms) and the output comes back
  when it leaves; the stream it gets is MP3 at the host's rate;
- at 96000 and at 22050 Hz port 3000 is never opened and the output stays on.

Every window is counted in the host's blocks, the audio it actually played, and
starts once the plug-in is loaded and processing (the host's first status
line): a slow start or a late scheduling of this script cannot shrink it.

Usage: test_mute_e2e.py HOST BUNDLE
"""

import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from peer_support import Host, check, exchange, port_open, status_level, summary  # noqa: E402

BLOCK = 512
# A status line every 50 ms: about 20 judged lines per second of audio.
STATUS_MS = 50
TONE_DB = -9.03  # the host's 440 Hz tone at its default gain, as RMS
MUTED_DB = -99
# Hang guards only: the windows themselves are counted in blocks.
LOAD_SECONDS = 30
CHANGE_SECONDS = 10


def start_host(host_path, bundle, rate):
    return Host(host_path, bundle, ["--tone", "440", "--rate", str(rate), "--block", str(BLOCK),
                                    "--status-ms", str(STATUS_MS)])


def quit_host(host):
    host.stop()
    print("\n".join(host.lines), flush=True)


def blocks_of(status):
    return int(status["blocks"])


def blocks_per_second(rate):
    return int(rate / BLOCK + 0.5)


def request(text):
    return exchange(text.encode(), timeout=5)


def levels_over(host, first, audio_seconds, rate):
    """The levels of the status lines from status line first on, until the host
    has played audio_seconds more; None if it never got there."""
    if first is None:
        return None
    end = blocks_of(first) + audio_seconds * blocks_per_second(rate)
    if host.wait_blocks(end, audio_seconds + LOAD_SECONDS) is None:
        return None
    return [status_level(s) for s in host.statuses_after(0) if blocks_of(first) <= blocks_of(s) <= end]


def first_status_where(host, predicate):
    """The first status line from now on whose level satisfies predicate."""
    return host.wait_status(time.monotonic(), CHANGE_SECONDS, lambda s: predicate(status_level(s)))


def port_seen_during(host, rate, audio_seconds):
    """Whether port 3000 accepts a connection at any moment from the host's
    first status line (the plug-in loaded and processing) until it has played
    audio_seconds more."""
    first = host.wait_status(0, LOAD_SECONDS)
    check(first is not None, "the host at %d Hz prints its status" % rate)
    if first is None:
        return None
    end = blocks_of(first) + audio_seconds * blocks_per_second(rate)
    seen = False
    guard = time.monotonic() + audio_seconds + LOAD_SECONDS
    while time.monotonic() < guard:
        seen = seen or port_open()
        latest = host.latest_status()
        if latest is not None and blocks_of(latest) >= end:
            return seen
        time.sleep(0.02)
    check(False, "the host at %d Hz played %g s of audio" % (rate, audio_seconds))
    return None


class StreamListener:
    def __init__(self):
        self.sock = socket.create_connection(("127.0.0.1", 3000), timeout=5)
        self.sock.sendall(b"GET /stream HTTP/1.1\r\nHost: test\r\n\r\n")
        self.data = b""
        self.running = True
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        while self.running:
            try:
                chunk = self.sock.recv(65536)
            except OSError:
                break
            if not chunk:
                break
            self.data += chunk

    def close(self):
        self.running = False
        self.sock.shutdown(socket.SHUT_RDWR)
        self.sock.close()
        self.thread.join(timeout=2)


def mute_follows_a_listener(host_path, bundle):
    rate = 48000
    host = start_host(host_path, bundle, rate)
    try:
        # The same watch that must see nothing at a refused rate sees the port here.
        check(port_seen_during(host, rate, 1.0), "port 3000 opens at 48000 Hz")
        before = levels_over(host, host.wait_status(time.monotonic()), 0.5, rate)
        check(before and all(abs(l - TONE_DB) < 0.5 for l in before),
              "the output before any listener is the tone at -9 dBFS: %s" % before)

        discover = request("GET /discover HTTP/1.1\r\n\r\n")
        check(b'"format":{"sampleRate":48000,"channels":2,"bitrate":320}}' in discover,
              "discovery announces the host's format: %r" % discover)
        position = request("GET /position HTTP/1.1\r\n\r\n")
        check(b'{"playing":true,"position":' in position, "position while playing: %r" % position)

        listener = StreamListener()
        muted_from = first_status_where(host, lambda l: l <= MUTED_DB)
        check(muted_from is not None, "the output is muted once a listener is there")
        if muted_from is not None:
            muted = levels_over(host, muted_from, 1.0, rate)
            check(muted and all(l <= MUTED_DB for l in muted),
                  "the output stays muted for a second of audio while listening: %s" % muted)

        header_end = listener.data.find(b"\r\n\r\n")
        check(listener.data.startswith(b"HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\n"),
              "the listener gets the stream header")
        body = listener.data[header_end + 4:]
        check(len(body) > 20000 and body[:2] == b"\xff\xfb" and (body[2] >> 2) & 3 == 1,
              "MPEG-1 Layer III frames at 48000 Hz: %d bytes starting %s" % (len(body), body[:4].hex()))
        check(b"Listeners: <strong>1</strong>" in request("GET / HTTP/1.1\r\n\r\n"),
              "the status page counts the listener")

        listener.close()
        back_from = first_status_where(host, lambda l: abs(l - TONE_DB) < 0.5)
        check(back_from is not None, "the output comes back after the listener left")
        if back_from is not None:
            back = levels_over(host, back_from, 1.0, rate)
            check(back and all(abs(l - TONE_DB) < 0.5 for l in back),
                  "the output stays the tone for a second of audio after the listener left: %s" % back)
        check(b"Listeners: <strong>0</strong>" in request("GET / HTTP/1.1\r\n\r\n"),
              "the listener that left is no longer counted")
    finally:
        quit_host(host)


def refused_rate_never_opens_the_port(host_path, bundle, rate):
    host = start_host(host_path, bundle, rate)
    try:
        seen = port_seen_during(host, rate, 2.5)
        check(seen is False, "port 3000 never opens at %d Hz in 2.5 s of audio" % rate)
        levels = levels_over(host, host.wait_status(time.monotonic()), 0.5, rate)
        status = host.latest_status()
        check(status is not None and status["rate"] == str(rate) and levels
              and all(abs(l - TONE_DB) < 0.5 for l in levels),
              "at %d Hz the output passes unmuted: %s %s" % (rate, status, levels))
    finally:
        quit_host(host)


def main():
    host_path, bundle = sys.argv[1], sys.argv[2]
    mute_follows_a_listener(host_path, bundle)
    for rate in (96000, 22050):
        refused_rate_never_opens_the_port(host_path, bundle, rate)
    return summary()


if __name__ == "__main__":
    sys.exit(main())
