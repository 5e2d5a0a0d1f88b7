#!/usr/bin/python3
"""A browser plays the stream: headless Chromium's <audio> element loads /stream
from the plug-in running in the headless host, and its currentTime advances.

Usage: test_browser_audio.py HOST BUNDLE
"""

import http.server
import json
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

PAGE = b"""<!doctype html><html><body>
<audio id="player" src="http://127.0.0.1:3000/stream" preload="auto"></audio>
<script>
const a = document.getElementById('player');
let playError = '';
a.play().catch(e => { playError = e.name + ': ' + e.message; });
setInterval(() => {
  const q = new URLSearchParams({ t: a.currentTime, paused: a.paused, ready: a.readyState,
                                  error: a.error ? a.error.code : 0, play: playError });
  fetch('/report?' + q);
}, 250);
</script></body></html>"""

reports = []


class Page(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        url = urllib.parse.urlparse(self.path)
        if url.path == "/report":
            reports.append((time.monotonic(), {k: v[0] for k, v in urllib.parse.parse_qs(url.query).items()}))
            body = b""
        else:
            body = PAGE
        try:
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        except OSError:
            pass  # the browser went away

    def log_message(self, *args):
        pass


def wait_port(port, timeout=10.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def main():
    host_path, bundle = sys.argv[1], sys.argv[2]
    chromium = shutil.which("chromium")
    if chromium is None:
        print("FAIL: Debian's chromium is not installed (scripts/setup installs it)")
        return 1

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    page_url = f"http://127.0.0.1:{server.server_address[1]}/"

    host = subprocess.Popen([host_path, "--plugin", bundle, "--rate", "44100", "--tone", "440"],
                            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT, text=True)
    profile = tempfile.mkdtemp(prefix="vorna-chromium-")
    browser = None
    failures = []

    try:
        if not wait_port(3000):
            failures.append("port 3000 did not open")
        else:
            browser = subprocess.Popen([chromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                        "--disable-background-networking", "--disable-component-update",
                                        "--disable-sync", "--autoplay-policy=no-user-gesture-required",
                                        f"--user-data-dir={profile}", page_url],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

            # Wait for playback to start, then watch it run for a while.
            end = time.monotonic() + 30
            started = None
            while time.monotonic() < end:
                time.sleep(0.25)
                playing = [(t, r) for (t, r) in reports if float(r["t"]) > 0.2]
                if playing and started is None:
                    started = playing[0]
                if started and time.monotonic() - started[0] > 5.0:
                    break

            last = reports[-1][1] if reports else None
            print("first report:", json.dumps(reports[0][1]) if reports else None)
            print("last report: ", json.dumps(last))

            if not reports:
                failures.append("the page never reported")
            elif started is None:
                failures.append(f"currentTime never advanced: {last}")
            else:
                t0, r0 = started
                t1, r1 = reports[-1]
                advanced = float(r1["t"]) - float(r0["t"])
                wall = t1 - t0
                print(f"currentTime advanced {advanced:.2f} s in {wall:.2f} s")
                if wall < 4.0 or advanced < 0.6 * wall:
                    failures.append(f"currentTime advanced {advanced:.2f} s in {wall:.2f} s")
                if r1["paused"] != "false" or r1["error"] != "0":
                    failures.append(f"the element is paused or in error: {r1}")
    finally:
        if browser is not None:
            browser.terminate()
            try:
                browser.wait(timeout=10)
            except subprocess.TimeoutExpired:
                browser.kill()
        try:
            host.stdin.write("quit\n")
            host.stdin.flush()
            host.wait(timeout=10)
        except Exception:
            host.kill()
        server.shutdown()
        shutil.rmtree(profile, ignore_errors=True)

    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
