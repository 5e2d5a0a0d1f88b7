"""What the scripts that put real peers (browsers, WHEP players) in front of the
headless host share: their pass and fail lines, the test network, the host and
the output levels it prints, the two browsers, and a small server that gives a
test page to the browser and takes its reports back."""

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
    if subprocess.run([os.path.join(HERE, "..", "scripts", "offline-net"), "--check"]).returncode != 0:
        sys.exit("FAILED  not in the private test network")


def wait_for_port(port=PLUGIN_PORT, seconds=15):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.1)
    return False


def now_ms():
    """Wall-clock milliseconds, the clock a page's Date.now() reports on."""
    return time.time() * 1000.0


class Host:
    """vorna-host with the built bundle and the given options; keeps the lines
    it prints and the output levels among them, each stamped with now_ms()."""

    def __init__(self, host, plugin, options, env=None):
        self.proc = subprocess.Popen([host, "--plugin", plugin] + list(options), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
        self.lines = []
        self.levels = []  # (now_ms, dBFS)
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            m = re.search(r"level=(-?[\d.]+|-inf)dBFS", line)
            with self.lock:
                self.lines.append(line.rstrip("\n"))
                if m:
                    self.levels.append((now_ms(), float(m.group(1))))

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
    """A headless Chromium or Firefox ESR with a throwaway profile, opening one URL."""

    def __init__(self, kind, url):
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
        self.proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL,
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


def wait_until(predicate, timeout, step=0.1):
    """The first true value of predicate within timeout seconds, else its last value."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


STATUS_FIELD = re.compile(r'(\w+)=("[^"]*"|\S+)')


def status_fields(line):
    """The key=value fields of one of the host's status lines, quotes removed."""
    return {k: v.strip('"') for k, v in STATUS_FIELD.findall(line)}
