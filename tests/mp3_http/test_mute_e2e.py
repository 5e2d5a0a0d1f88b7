#!/usr/bin/python3
"""The built plug-in in the headless host, with real /stream listeners:

- a listener silences the host's output (after 250 ms) and the output comes back
  when it leaves; the stream it gets is MP3 at the host's rate;
- at 96000 and at 22050 Hz port 3000 is never opened and the output stays on.

Usage: test_mute_e2e.py HOST BUNDLE
"""

import re
import socket
import subprocess
import sys
import threading
import time

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL:", message, flush=True)


class Host:
    """vorna-host with its status lines collected on a thread."""

    def __init__(self, host, bundle, *args):
        self.proc = subprocess.Popen([host, "--plugin", bundle, "--tone", "440", *args],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True)
        self.statuses = []  # (monotonic time, dict)
        self.lines = []
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.lines.append(line.rstrip())
                if line.startswith("status"):
                    self.statuses.append((time.monotonic(), dict(re.findall(r"(\w+)=(\S+)", line))))

    def statuses_after(self, t):
        with self.lock:
            return [s for (when, s) in self.statuses if when >= t]

    def wait_status(self, t, timeout=5.0):
        """The first status line printed after time t."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            after = self.statuses_after(t)
            if after:
                return after[0]
            time.sleep(0.05)
        return None

    def quit(self):
        try:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.flush()
            self.proc.wait(timeout=10)
        except Exception:
            self.proc.kill()
            self.proc.wait()
        with self.lock:
            print("\n".join(self.lines), flush=True)


def level(status):
    return float(status["level"].replace("dBFS", "")) if status else None


def port_open():
    try:
        with socket.create_connection(("127.0.0.1", 3000), timeout=0.5):
            return True
    except OSError:
        return False


def wait_port(timeout=10.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if port_open():
            return True
        time.sleep(0.05)
    return False


def request(text):
    with socket.create_connection(("127.0.0.1", 3000), timeout=5) as s:
        s.sendall(text.encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return data
            data += chunk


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
    host = Host(host_path, bundle, "--rate", "48000")
    try:
        check(wait_port(), "port 3000 did not open at 48000 Hz")
        before = host.wait_status(time.monotonic())
        check(before is not None and abs(level(before) - -9.03) < 0.5,
              f"output before any listener should be the tone at -9 dBFS, got {before}")

        discover = request("GET /discover HTTP/1.1\r\n\r\n")
        check(b'"format":{"sampleRate":48000,"channels":2,"bitrate":320}}' in discover,
              f"discovery did not announce the host's format: {discover!r}")
        position = request("GET /position HTTP/1.1\r\n\r\n")
        check(b'{"playing":true,"position":' in position, f"position while playing: {position!r}")

        listener = StreamListener()
        joined = time.monotonic()
        time.sleep(1.2)
        muted = [level(s) for s in host.statuses_after(joined + 0.3)]
        check(muted and all(l <= -99 for l in muted), f"output not muted while listening: {muted}")

        header_end = listener.data.find(b"\r\n\r\n")
        check(listener.data.startswith(b"HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\n"),
              "the listener did not get the stream header")
        body = listener.data[header_end + 4:]
        check(len(body) > 20000 and body[:2] == b"\xff\xfb" and (body[2] >> 2) & 3 == 1,
              f"expected MPEG-1 Layer III frames at 48000 Hz, got {len(body)} bytes starting {body[:4].hex()}")
        check(b"Listeners: <strong>1</strong>" in request("GET / HTTP/1.1\r\n\r\n"),
              "the status page does not count the listener")

        listener.close()
        left = time.monotonic()
        time.sleep(1.5)
        back = [level(s) for s in host.statuses_after(left + 0.3)]
        check(back and all(abs(l - -9.03) < 0.5 for l in back), f"output did not come back after the listener left: {back}")
        check(b"Listeners: <strong>0</strong>" in request("GET / HTTP/1.1\r\n\r\n"),
              "the listener that left is still counted")
    finally:
        host.quit()


def refused_rate_never_opens_the_port(host_path, bundle, rate):
    host = Host(host_path, bundle, "--rate", str(rate))
    try:
        end = time.monotonic() + 2.5
        opened = False
        while time.monotonic() < end:
            opened = opened or port_open()
            time.sleep(0.02)
        check(not opened, f"port 3000 opened at {rate} Hz")
        status = host.wait_status(time.monotonic())
        check(status is not None and status["rate"] == str(rate) and abs(level(status) - -9.03) < 0.5,
              f"at {rate} Hz the output should pass unmuted, got {status}")
    finally:
        host.quit()


def main():
    host_path, bundle = sys.argv[1], sys.argv[2]
    mute_follows_a_listener(host_path, bundle)
    for rate in (96000, 22050):
        refused_rate_never_opens_the_port(host_path, bundle, rate)
    print("FAILED" if failures else "PASSED", flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
