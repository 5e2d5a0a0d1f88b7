"""What the scripts that put real peers (browsers, WHEP players, plain sockets)
in front of the headless host share: their pass and fail lines, the test
network, waiting and plain HTTP exchanges with port 3000, the host with the
status lines and output levels it prints, the two browsers, and a small server
that gives a test page to the browser and takes its reports back."""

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
PLUGIN_PORT = 3000

failures = []


def check(condition, what):
    print(("ok      " if condition else "FAILED  ") + what, flush=True)
    if not condition:
        failures.append(what)
    return condition


def summary():
    """The script's exit status, after a last line that says it."""
    if failures:
        print("%d check(s) failed" % len(failures), flush=True)
        return 1
    print("all checks passed", flush=True)
    return 0


def require_test_network():
    # ICE offers host candidates only from interfaces other than loopback. The
    # private network of scripts/offline-net has one, 10.77.0.1, and nothing
    # else; anywhere else a browser would offer the machine's LAN addresses.
    if subprocess.run([os.path.join(HERE, "..", "..", "scripts", "offline-net"), "--check"]).returncode != 0:
        sys.exit("FAILED  not in the private test network")


def wait_for(predicate, timeout, step=0.02):
    """The first true value of predicate() within timeout seconds, asked again
    every step; else its last value."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


def port_open(port=PLUGIN_PORT):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def wait_for_port(port=PLUGIN_PORT, seconds=15):
    return wait_for(lambda: port_open(port), seconds, 0.1)


def exchange(data, limit=None, timeout=10.0, port=PLUGIN_PORT):
    """Sends the raw bytes of a request and returns every byte of the reply
    until the server closes (or, with limit, at least that many)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        reply = b""
        while limit is None or len(reply) < limit:
            chunk = s.recv(65536)
            if not chunk:
                break
            reply += chunk
        return reply


def request(path, method="GET", body=b"", timeout=10.0, port=PLUGIN_PORT):
    """One request; returns (status, header lines, body, seconds it took)."""
    started = time.monotonic()
    head = "%s %s HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % (method, path, len(body))
    data = exchange(head.encode() + body, timeout=timeout, port=port)
    header, _, rest = data.partition(b"\r\n\r\n")
    lines = header.decode("latin-1").split("\r\n")
    fields = lines[0].split()
    status = int(fields[1]) if len(fields) > 1 and fields[1].isdigit() else 0
    return status, lines[1:], rest, time.monotonic() - started


def status_page_listeners(port=PLUGIN_PORT):
    """Everybody the plug-in counts on its HTTP stream lanes, as its status page
    says; None when there is no page to read."""
    status, _, body, _ = request("/", timeout=5, port=port)
    m = re.search(rb"Listeners: <strong>(\d+)</strong>", body)
    return int(m.group(1)) if status == 200 and m else None


def now_ms():
    """Wall-clock milliseconds, the clock a page's Date.now() reports on."""
    return time.time() * 1000.0


def status_level(status):
    """The output level (dBFS) of a status line's fields, or None."""
    return float(status["level"].replace("dBFS", "")) if status and "level" in status else None


class Host:
    """vorna-host with the built bundle and the given options; keeps the lines
    it prints, its status lines as fields, and the output levels among them,
    each stamped with now_ms(). The host prints a status line every second
    (--status-every; finer with --status-ms), which the waits below read as a
    clock, rather than only when its state changes."""

    def __init__(self, host, plugin, options, env=None):
        self.proc = subprocess.Popen([host, "--plugin", plugin, "--status-every"] + list(options), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
        self.lines = []
        self.levels = []  # (now_ms, dBFS)
        self.statuses = []  # (time.monotonic(), {field: value})
        self.on_status = []  # called with each status line's fields, on the reading thread
        self.stopped_at = None  # time.monotonic() of the "stopped" line
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            m = re.search(r"level=(-?[\d.]+|-inf)dBFS", line)
            status = dict(re.findall(r"(\w+)=(\S+)", line)) if line.startswith("status") else None
            with self.lock:
                self.lines.append(line.rstrip("\n"))
                if m:
                    self.levels.append((now_ms(), float(m.group(1))))
                if status is not None:
                    self.statuses.append((time.monotonic(), status))
                if line.startswith("stopped"):
                    self.stopped_at = time.monotonic()
            if status is not None:
                for callback in list(self.on_status):
                    callback(status)

    def statuses_after(self, t):
        """The fields of every status line printed after time.monotonic() t."""
        with self.lock:
            return [s for (when, s) in self.statuses if when >= t]

    def wait_status(self, t, timeout=5.0, where=lambda status: True):
        """The first status line printed after time.monotonic() t (whose fields
        satisfy where), or None."""
        return self._wait(lambda: next((s for s in self.statuses_after(t) if where(s)), None), timeout)

    def wait_blocks(self, blocks, timeout):
        """The first status line whose block count has reached blocks, or None:
        waits on the audio the host has played, not on the wall clock."""
        def reached():
            with self.lock:
                return next((s for (_, s) in self.statuses if int(s["blocks"]) >= blocks), None)
        return self._wait(reached, timeout)

    @staticmethod
    def _wait(find, timeout):
        end = time.monotonic() + timeout
        while True:
            found = find()
            if found is not None or time.monotonic() >= end:
                return found
            time.sleep(0.02)

    def latest_status(self):
        with self.lock:
            return self.statuses[-1][1] if self.statuses else None

    def fds(self):
        return len(os.listdir("/proc/%d/fd" % self.proc.pid))

    def proc_status(self, key):
        """A field of /proc/PID/status as a number (Threads, VmRSS in kB, ...)."""
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
        return -1

    def snapshot(self):
        return {"fds": self.fds(), "threads": self.proc_status("Threads"), "rss_kb": self.proc_status("VmRSS")}

    def levels_after(self, epoch_ms):
        with self.lock:
            return [(t, level) for (t, level) in self.levels if t > epoch_ms]

    def send(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()

    def wait_level(self, predicate, timeout):
        """Whether a level reported from now on satisfies predicate in time."""
        start = now_ms()
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if any(predicate(level) for (_, level) in self.levels_after(start)):
                return True
            time.sleep(0.02)
        return False

    def first_level_after(self, epoch_ms, predicate, timeout=5.0):
        """Milliseconds from epoch_ms to the first level after it that
        satisfies predicate, or None."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            for (t, level) in self.levels_after(epoch_ms):
                if predicate(level):
                    return t - epoch_ms
            time.sleep(0.02)
        return None

    def stop(self):
        try:
            self.send("quit")
            self.proc.wait(10)
        except Exception:
            self.proc.kill()
            self.proc.wait()


CHROMIUM_FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                  "--disable-features=WebRtcHideLocalIpsWithMdns", "--autoplay-policy=no-user-gesture-required",
                  "--disable-background-timer-throttling", "--disable-renderer-backgrounding"]

FIREFOX_PREFS = {
    "media.autoplay.default": 0,
    "media.autoplay.blocking_policy": 0,
    "media.autoplay.block-webaudio": False,
    "media.peerconnection.ice.loopback": True,
    # Without a camera permission Firefox gathers only on the interface of the
    # default route, and the test's namespace has no default route at all.
    "media.peerconnection.ice.default_address_only": False,
    "media.peerconnection.ice.obfuscate_host_addresses": False,
    "media.navigator.permission.disabled": True,
    # No sound card here: Firefox's own mock audio device, which consumes
    # audio in real time, lets Web Audio (the analysers) run as on a phone.
    "media.cubeb.force_mock_context": True,
    "browser.shell.checkDefaultBrowser": False,
    "browser.aboutwelcome.enabled": False,
    "browser.startup.homepage_override.mstone": "ignore",
    "datareporting.policy.dataSubmissionEnabled": False,
    "datareporting.healthreport.uploadEnabled": False,
    "toolkit.telemetry.reportingpolicy.firstRun": False,
    "app.update.auto": False,
    "app.normandy.enabled": False,
    "network.captive-portal-service.enabled": False,
    "network.connectivity-service.enabled": False,
    "browser.safebrowsing.malware.enabled": False,
    "browser.safebrowsing.phishing.enabled": False,
    "browser.safebrowsing.downloads.enabled": False,
    "extensions.update.enabled": False,
    "extensions.getAddons.cache.enabled": False,
    "services.settings.server": "http://127.0.0.1:9/",
    "network.dns.disablePrefetch": True,
    "network.prefetch-next": False,
    "dom.min_background_timeout_value": 4,
}


class Browser:
    """A headless Chromium or Firefox ESR with a throwaway profile, opening one
    URL; prefix runs it elsewhere (another network namespace: nsenter ...),
    env_extra adds to its environment (a sound server)."""

    def __init__(self, kind, url, prefix=(), env_extra=None):
        self.kind = kind
        self.profile = tempfile.mkdtemp(prefix="vorna-%s-" % kind)
        if kind == "chromium":
            cmd = ["chromium"] + CHROMIUM_FLAGS + ["--user-data-dir=" + self.profile, url]
            env = None
        elif kind == "firefox":
            with open(os.path.join(self.profile, "user.js"), "w") as f:
                for name, value in FIREFOX_PREFS.items():
                    f.write("user_pref(%s, %s);\n" % (json.dumps(name), json.dumps(value)))
            cmd = ["firefox-esr", "--headless", "--no-remote", "--profile", self.profile, url]
            env = dict(os.environ, MOZ_DISABLE_CONTENT_SANDBOX="1", MOZ_HEADLESS="1")
        else:
            raise ValueError(kind)
        # VORNA_BROWSER_LOG names a file for the browser's own messages, e.g.
        # Firefox's with MOZ_LOG=nicer:5,mtransport:5 when ICE will not connect.
        log = os.environ.get("VORNA_BROWSER_LOG")
        if env_extra:
            env = dict(env or os.environ, **env_extra)
        self.proc = subprocess.Popen(list(prefix) + cmd, stdout=subprocess.DEVNULL,
                                     stderr=open(log, "w") if log else subprocess.DEVNULL,
                                     start_new_session=True, env=env)

    def close(self):
        """Ends the browser at once, as a phone that vanishes would."""
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait()
        shutil.rmtree(self.profile, ignore_errors=True)


class PageServer:
    """Serves a test page and its files from an origin other than the plug-in's,
    hands the page one command at a time at /command, and queues the JSON
    reports the page POSTs."""

    def __init__(self, files):
        # files: {"/page.html": (path on disk, content type), ...}
        self.reports = queue.Queue()
        self.commands = queue.Queue()
        reports, commands = self.reports, self.commands

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def reply(self, data, kind="text/plain"):
                self.send_response(200)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self):
                path = self.path.split("?")[0]
                if path in files:
                    with open(files[path][0], "rb") as f:
                        self.reply(f.read(), files[path][1])
                elif path == "/command":
                    try:
                        self.reply(commands.get_nowait().encode())
                    except queue.Empty:
                        self.reply(b"")
                else:
                    self.send_error(404)

            def do_POST(self):
                length = int(self.headers.get("Content-Length", 0))
                reports.put(json.loads(self.rfile.read(length)))
                self.reply(b"")

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.server.server_address[1], path)

    def send(self, command):
        self.commands.put(command)

    def next_report(self, label, timeout=30):
        """The next report with this label; a page error or none in time fails."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                r = self.reports.get(timeout=max(0.1, end - time.monotonic()))
            except queue.Empty:
                break
            if r.get("label") == "error":
                check(False, "page error: " + r.get("error", ""))
                return None
            if r.get("label") == label:
                return r
        check(False, "report '%s' arrived" % label)
        return None

    def close(self):
        self.server.shutdown()


STATUS_FIELD = re.compile(r'(\w+)=("[^"]*"|\S+)')


def status_fields(line):
    """The key=value fields of one of the host's status lines, quotes removed."""
    return {k: v.strip('"') for k, v in STATUS_FIELD.findall(line)}
