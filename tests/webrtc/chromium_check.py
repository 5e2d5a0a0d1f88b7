#!/usr/bin/python3
"""Headless Chromium listens to the plug-in over WebRTC.

Loads the built VST3 in the headless host playing a tone, serves a page from
another origin that posts its offer to /webrtc/offer, and checks what the
browser receives, what the answer says, and that the host's output is muted
while the browser listens and comes back once it hangs up.

    scripts/offline-net tests/webrtc/chromium_check.py --host build/tools/vorna-host --plugin <VORNA.vst3>
"""
import argparse
import http.server
import json
import os
import queue
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
FMTP = "minptime=10;maxaveragebitrate=96000;stereo=1;sprop-stereo=1;useinbandfec=1"
REFUSAL = (b"HTTP/1.1 503 Service Unavailable\r\nAccess-Control-Allow-Origin: *\r\n"
           b"Content-Length: 0\r\nConnection: close\r\n\r\n")

failures = []


def check(condition, what):
    print(("ok      " if condition else "FAILED  ") + what, flush=True)
    if not condition:
        failures.append(what)


def require_test_network():
    # ICE offers host candidates only from interfaces other than loopback. The
    # private network of scripts/offline-net has one, 10.77.0.1, and nothing
    # else; anywhere else Chromium would offer the machine's LAN addresses.
    if subprocess.run([os.path.join(HERE, "..", "..", "scripts", "offline-net"), "--check"]).returncode != 0:
        sys.exit("FAILED  not in the private test network")


class Host:
    def __init__(self, host, plugin):
        self.proc = subprocess.Popen([host, "--plugin", plugin, "--tone", "440", "--gain", "0.5"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.levels = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            m = re.search(r"level=(-?[\d.]+|-inf)dBFS", line)
            if m:
                self.levels.append((time.monotonic(), float(m.group(1))))

    def level_after(self, t):
        """The first output level reported after time t."""
        for when, level in list(self.levels):
            if when > t:
                return level
        return None

    def wait_level(self, predicate, timeout):
        end = time.monotonic() + timeout
        start = time.monotonic()
        while time.monotonic() < end:
            level = self.level_after(start)
            if level is not None and predicate(level):
                return True
            start = max(start, self.levels[-1][0]) if self.levels else start
            time.sleep(0.1)
        return False

    def stop(self):
        try:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.flush()
            self.proc.wait(10)
        except Exception:
            self.proc.kill()


def page_server():
    reports = queue.Queue()
    commands = queue.Queue()

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def reply(self, body, kind="text/plain"):
            data = body.encode()
            self.send_response(200)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            if self.path.startswith("/page.html"):
                with open(os.path.join(HERE, "chromium_page.html")) as f:
                    self.reply(f.read(), "text/html")
            elif self.path == "/command":
                try:
                    self.reply(commands.get_nowait())
                except queue.Empty:
                    self.reply("")
            else:
                self.send_error(404)

        def do_POST(self):
            length = int(self.headers.get("Content-Length", 0))
            reports.put(json.loads(self.rfile.read(length)))
            self.reply("")

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, reports, commands


def next_report(reports, label, timeout=30):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            r = reports.get(timeout=max(0.1, end - time.monotonic()))
        except queue.Empty:
            break
        if r.get("label") == "error":
            check(False, "page error: " + r.get("error", ""))
            return None
        if r.get("label") == label:
            return r
    check(False, "report '%s' arrived" % label)
    return None


def post_raw(body):
    s = socket.create_connection(("127.0.0.1", 3000), timeout=10)
    s.sendall(("POST /webrtc/offer HTTP/1.1\r\nHost: x\r\nContent-Type: application/sdp\r\n"
               "Content-Length: %d\r\n\r\n" % len(body)).encode() + body)
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    s.close()
    return data


def check_answer(report, ssrc):
    lines = report["answer"].split("\r\n")
    for line in ["a=rtpmap:111 opus/48000/2", "a=fmtp:111 " + FMTP, "a=ssrc:%d cname:ovm" % ssrc,
                 "a=ssrc:%d msid:ovm-stream ovm" % ssrc, "a=msid:ovm-stream ovm", "a=sendonly"]:
        check(line in lines, "answer has the line " + line)
    check(sum(l.startswith("a=ssrc:") for l in lines) == 2, "answer has exactly two ssrc lines")
    candidates = [l for l in lines if l.startswith("a=candidate:")]
    check(any(" typ host" in l for l in candidates), "answer carries a host candidate")
    addresses = sorted({l.split()[4] for l in candidates})
    check(addresses == ["10.77.0.1"], "the answer's candidates are on the test network only: %s" % addresses)
    offer_mid = re.search(r"a=mid:(\S+)", report["offer"]).group(1)
    check("a=mid:" + offer_mid in lines, "answer keeps the offer's mid " + offer_mid)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", required=True)
    ap.add_argument("--plugin", required=True)
    args = ap.parse_args()

    require_test_network()
    host = Host(args.host, args.plugin)
    server, reports, commands = page_server()
    profile = tempfile.mkdtemp(prefix="vorna-chromium-")
    browser = None

    try:
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", 3000), timeout=1).close()
                break
            except OSError:
                time.sleep(0.1)

        check(post_raw(b"") == REFUSAL, "an empty offer gets the bare 503")
        check(host.wait_level(lambda l: l > -20, 10), "the host plays the tone unmuted before anyone listens")

        url = "http://127.0.0.1:%d/page.html?server=http://127.0.0.1:3000" % server.server_address[1]
        browser = subprocess.Popen(
            ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--user-data-dir=" + profile, "--disable-features=WebRtcHideLocalIpsWithMdns",
             "--autoplay-policy=no-user-gesture-required", url],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)

        first = next_report(reports, "first", 60)
        if first is not None:
            print("first answer after %.0f ms, %d packets, audio level %.3f" %
                  (first.get("answerMs", -1), first.get("packetsReceived", 0), first.get("audioLevel", 0)))
            check(first["status"] == 200, "the first offer is answered")
            if first["status"] == 200:
                check_answer(first, 42)
                check(first["state"] == "connected", "the browser connects")
                check(first["ssrc"] == 42, "the first listener receives SSRC 42")
                check(first["packetsReceived"] > 100, "the browser receives packets")
                check(first["audioLevel"] > 0, "the browser hears the tone")

        second = next_report(reports, "second", 30)
        if second is not None:
            print("second answer after %.0f ms" % second.get("answerMs", -1))
            check(second["status"] == 200 and second.get("ssrc") == 43, "the second listener receives SSRC 43")
            check(second.get("audioLevel", 0) > 0, "the second listener hears the tone")

        check(host.wait_level(lambda l: l < -90, 5), "the host's output is muted while the browser listens")

        commands.put("close")
        still = next_report(reports, "still", 10)
        if still is not None:
            # 100 packets/s in real time; a busy machine may lag behind a little.
            check(still["packetsPerSecond"] >= 25, "audio keeps flowing (%d packets/s)" % still["packetsPerSecond"])
        next_report(reports, "closed", 10)
        t0 = time.monotonic()
        unmuted = host.wait_level(lambda l: l > -20, 15)
        check(unmuted, "the host's output comes back once the browser hangs up")
        print("unmuted %.1f s after the browser hung up" % (time.monotonic() - t0))

        # A listener that vanishes without hanging up: the browser is killed.
        commands.put("again")
        third = next_report(reports, "third", 30)
        if third is not None:
            check(third.get("ssrc") == 44 and third.get("audioLevel", 0) > 0, "a third listener hears SSRC 44")
        check(host.wait_level(lambda l: l < -90, 5), "the host mutes again")
        os.killpg(browser.pid, signal.SIGKILL)
        browser.wait()
        browser = None
        t0 = time.monotonic()
        check(host.wait_level(lambda l: l > -20, 16), "the host's output comes back within 15 s of the browser vanishing")
        print("unmuted %.1f s after the browser vanished" % (time.monotonic() - t0))

        check(post_raw(b"v=0\r\nthis is not an offer\r\n") == REFUSAL, "a malformed offer gets the bare 503")
    finally:
        if browser is not None:
            os.killpg(browser.pid, signal.SIGKILL)
            browser.wait()
        host.stop()
        server.shutdown()
        shutil.rmtree(profile, ignore_errors=True)

    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
