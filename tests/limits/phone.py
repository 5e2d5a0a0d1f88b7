"""What the two flood tests share: an aiortc phone (tests/support/aiortc_peer.py)
that signals over /webrtc/offer from a chosen address, plain requests from a
chosen address, and an offer that is answered but never connects."""

import json
import os
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from peer_support import PLUGIN_PORT  # noqa: E402
from phone_offer import MINIMAL_PHONE_OFFER  # noqa: E402

# A well-formed offer whose ICE credentials and fingerprint belong to nobody:
# the plug-in answers it, builds its pipeline, and waits for a peer that never
# comes, which is what a page retrying in a loop leaves behind.
DEAD_OFFER = MINIMAL_PHONE_OFFER.encode()


def connect_from(source, server="10.77.0.1", timeout=10.0):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.bind((source, 0))
    s.connect((server, PLUGIN_PORT))
    return s


def request_from(source, path, method="GET", body=b"", content_type=None, timeout=10.0, server="10.77.0.1"):
    """One request from the source address; (status, body, seconds)."""
    started = time.monotonic()
    head = "%s %s HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n" % (method, path, len(body))
    if content_type:
        head += "Content-Type: %s\r\n" % content_type
    with connect_from(source, server, timeout) as s:
        s.sendall(head.encode() + b"\r\n" + body)
        reply = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            reply += chunk
    header, _, rest = reply.partition(b"\r\n\r\n")
    fields = header.decode("latin-1").split("\r\n")[0].split()
    status = int(fields[1]) if len(fields) > 1 and fields[1].isdigit() else 0
    return status, rest, time.monotonic() - started


class Phone:
    """An aiortc listener: offers from source, then plays what arrives."""

    def __init__(self, source="10.77.0.1", server="10.77.0.1"):
        self.source, self.server = source, server
        self.proc = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "..", "support", "aiortc_peer.py")],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.events = []
        self.offer = None
        self.lock = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            try:
                message = json.loads(line)
            except ValueError:
                continue
            with self.lock:
                if "offer" in message:
                    self.offer = message["offer"]
                else:
                    self.events.append(message)
                self.lock.notify_all()

    def _wait(self, find, timeout):
        end = time.monotonic() + timeout
        with self.lock:
            while True:
                found = find()
                if found is not None or time.monotonic() >= end:
                    return found
                self.lock.wait(max(0.0, min(0.1, end - time.monotonic())))

    def _send(self, message):
        self.proc.stdin.write(json.dumps(message) + "\n")
        self.proc.stdin.flush()

    def signal(self, timeout=15.0):
        """Posts the offer; (status, seconds the answer took)."""
        offer = self._wait(lambda: self.offer, timeout)
        if offer is None:
            return 0, None
        status, body, took = request_from(self.source, "/webrtc/offer", "POST", offer.encode(), server=self.server)
        if status == 200:
            self._send({"answer": body.decode()})
        return status, took

    def connected(self, timeout=15.0):
        return self._wait(lambda: next((e for e in self.events if e.get("state") == "connected"), None),
                          timeout) is not None

    def report(self, timeout=5.0):
        count = len(self.events)
        self._send({"cmd": "report"})
        return self._wait(lambda: next((e for e in self.events[count:] if "frames" in e), None), timeout)

    def close(self):
        try:
            self._send({"cmd": "close"})
            self.proc.stdin.close()
        except (BrokenPipeError, ValueError):
            pass
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
