"""What the listen-page tests and benchmarks share: the headless host playing
one tone per channel, a proxy that puts the test's harness page on the same
origin as the plug-in's /listen page, and the two real browsers.

The proxy forwards every request it does not serve itself to the plug-in on
127.0.0.1:3000 byte for byte, so the page, its font, its offers and the MP3
stream all come from the plug-in unchanged; media flows between the browser
and the plug-in directly."""

import json
import os
import queue
import re
import select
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


def in_private_network(argv):
    """Re-runs argv (this script) in a network namespace of its own, unless it
    already runs in one made here, and returns there.

    The namespace has loopback and a veth pair, 10.77.0.1 on one end, which
    also holds the default route as a phone's Wi-Fi would: Firefox gathers ICE
    candidates only on the default route's interface unless the page may use
    the camera or microphone, and Chromium offers none on loopback. Packets
    for any other address go out of the veth to its peer in the same
    namespace and stop there; port 3000 is this run's alone."""
    if os.environ.get("VORNA_PRIVATE_NET") == "1":
        return
    if os.geteuid() != 0:
        raise SystemExit("the browser tests make a network namespace of their own and need root")
    script = ("ip link set lo up && ip link add vorna0 type veth peer name vorna1 && "
              "ip addr add 10.77.0.1/24 dev vorna0 && ip link set vorna1 up && ip link set vorna0 up && "
              "ip route add default dev vorna0 && exec \"$0\" \"$@\"")
    env = dict(os.environ, VORNA_PRIVATE_NET="1")
    os.execvpe("unshare", ["unshare", "-n", "sh", "-c", script, sys.executable] + argv, env)


def wait_for_port(port=PLUGIN_PORT, seconds=15):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.1)
    return False


class Host:
    """vorna-host with the built bundle, a tone on the left and another on the
    right; remembers the output levels and the lines it printed."""

    def __init__(self, host, plugin, left=440, right=1000, env=None, extra=()):
        cmd = [host, "--plugin", plugin, "--tone", str(left), "--right-tone", str(right), "--gain", "0.5"]
        self.proc = subprocess.Popen(cmd + list(extra), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, env=env)
        self.levels = []
        self.lines = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))
            m = re.search(r"level=(-?[\d.]+|-inf)dBFS", line)
            if m:
                self.levels.append((time.monotonic(), float(m.group(1))))

    def send(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()

    def wait_level(self, predicate, timeout):
        """True once a level reported after this call satisfies predicate."""
        start = time.monotonic()
        end = start + timeout
        while time.monotonic() < end:
            if any(t > start and predicate(level) for t, level in list(self.levels)):
                return True
            time.sleep(0.1)
        return False

    def stop(self):
        try:
            self.send("quit")
            self.proc.wait(10)
        except Exception:
            self.proc.kill()
            self.proc.wait()


HARNESS = os.path.join(HERE, "harness.html")


class Proxy:
    """Serves the harness page and collects its reports; forwards everything
    else to the plug-in."""

    def __init__(self, page_filter=None):
        # page_filter, for experiments only, rewrites the page's text as served.
        self.page_filter = page_filter
        self.reports = queue.Queue()
        self.commands = queue.Queue()
        self.server = socket.socket()
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(64)
        self.port = self.server.getsockname()[1]
        self.running = True
        threading.Thread(target=self._accept, daemon=True).start()

    def url(self, query=""):
        return "http://127.0.0.1:%d/harness.html%s" % (self.port, query)

    def close(self):
        self.running = False
        try:
            self.server.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.server.close()

    def _accept(self):
        while self.running:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    @staticmethod
    def _reply(conn, status, body=b"", kind="text/plain"):
        conn.sendall(("HTTP/1.1 %s\r\nContent-Type: %s\r\nContent-Length: %d\r\nCache-Control: no-store\r\n"
                      "Connection: close\r\n\r\n" % (status, kind, len(body))).encode() + body)

    def _serve(self, conn):
        try:
            conn.settimeout(10)
            data = b""
            while b"\r\n\r\n" not in data and len(data) < 65536:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                data += chunk
            head, _, rest = data.partition(b"\r\n\r\n")
            request_line = head.split(b"\r\n", 1)[0].decode("latin-1")
            parts = request_line.split(" ")
            path = parts[1] if len(parts) > 1 else ""

            if path.startswith("/harness.html"):
                with open(HARNESS, "rb") as f:
                    self._reply(conn, "200 OK", f.read(), "text/html; charset=utf-8")
            elif path == "/command":
                try:
                    command = self.commands.get_nowait()
                except queue.Empty:
                    command = ""
                self._reply(conn, "200 OK", command.encode())
            elif path == "/report":
                m = re.search(rb"(?im)^content-length:\s*(\d+)", head)
                length = int(m.group(1)) if m else 0
                while len(rest) < length:
                    chunk = conn.recv(65536)
                    if not chunk:
                        break
                    rest += chunk
                try:
                    self.reports.put(json.loads(rest[:length]))
                except ValueError:
                    pass
                self._reply(conn, "204 No Content")
            elif path == "/listen" and self.page_filter is not None:
                self._filtered_page(conn, data)
            else:
                self._forward(conn, data)
        except OSError:
            pass
        finally:
            conn.close()

    def _filtered_page(self, conn, request):
        with socket.create_connection(("127.0.0.1", PLUGIN_PORT), timeout=5) as upstream:
            upstream.sendall(request)
            reply = b""
            while True:
                chunk = upstream.recv(65536)
                if not chunk:
                    break
                reply += chunk
        body = self.page_filter(reply.partition(b"\r\n\r\n")[2].decode()).encode()
        self._reply(conn, "200 OK", body, "text/html; charset=utf-8")

    @staticmethod
    def _forward(conn, first):
        try:
            upstream = socket.create_connection(("127.0.0.1", PLUGIN_PORT), timeout=5)
        except OSError:
            return  # the plug-in is away: the browser sees the connection drop, as it would
        upstream.settimeout(None)
        conn.settimeout(None)
        try:
            upstream.sendall(first)
            ends = [conn, upstream]
            while True:
                readable, _, _ = select.select(ends, [], [], 30)
                if not readable:
                    break
                done = False
                for s in readable:
                    chunk = s.recv(65536)
                    if not chunk:
                        done = True
                        break
                    (upstream if s is conn else conn).sendall(chunk)
                if done:
                    break
        except OSError:
            pass
        finally:
            upstream.close()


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
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait()
        shutil.rmtree(self.profile, ignore_errors=True)


class Snapshots:
    """The harness page's reports, in order; page errors fail the wait."""

    def __init__(self, proxy):
        self.proxy = proxy
        self.all = []
        self.errors = []

    def drain(self):
        while True:
            try:
                r = self.proxy.reports.get_nowait()
            except queue.Empty:
                return
            if r.get("label") == "error":
                self.errors.append(r.get("error", ""))
            elif r.get("label") == "snapshot":
                r["wall"] = time.monotonic()
                self.all.append(r)

    def latest(self):
        self.drain()
        return self.all[-1] if self.all else None

    def wait(self, predicate, timeout):
        """The first snapshot from now on that satisfies predicate, or None."""
        self.drain()
        seen = len(self.all)
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            time.sleep(0.1)
            self.drain()
            for s in self.all[seen:]:
                if predicate(s):
                    return s
            seen = len(self.all)
        return None


def separation(snapshot):
    """How far each channel's own tone stands above the other one's, in dB."""
    lv = snapshot.get("levels") or {}
    left, right = lv.get("left"), lv.get("right")
    if not left or not right:
        return None, None
    return left["atLeft"] - left["atRight"], right["atRight"] - right["atLeft"]
