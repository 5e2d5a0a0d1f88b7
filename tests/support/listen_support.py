"""What the listen-page tests and benchmarks share: the headless host playing
one tone per channel, a proxy that puts the test's harness page on the same
origin as the plug-in's /listen page, and what the page reports.

The proxy forwards every request it does not serve itself to the plug-in on
127.0.0.1:3000 byte for byte, so the page, its font, its offers and the MP3
stream all come from the plug-in unchanged; media flows between the browser
and the plug-in directly."""

import json
import os
import queue
import re
import select
import socket
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import peer_support  # noqa: E402
from peer_support import PLUGIN_PORT, Browser, wait_for_port  # noqa: E402

__all__ = ["Browser", "Host", "Proxy", "Snapshots", "in_private_network", "separation", "wait_for_port"]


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


class Host(peer_support.Host):
    """vorna-host with the built bundle, a tone on the left and another on the
    right."""

    def __init__(self, host, plugin, left=440, right=1000, env=None, extra=()):
        super().__init__(host, plugin, ["--tone", str(left), "--right-tone", str(right), "--gain", "0.5"]
                         + list(extra), env=env)


HARNESS = os.path.join(HERE, "harness.html")
# A WHEP player that sends the browser's own offer, for comparing with the page.
WHEP_PLAYER = os.path.join(HERE, "whep_player.html")


class Proxy:
    """Serves the harness page and collects its reports; forwards everything
    else to the plug-in."""

    def __init__(self, page_filter=None, pages=None, offer_filter=None, address="127.0.0.1"):
        # page_filter, for experiments only, rewrites the page's text as served.
        self.page_filter = page_filter
        # offer_filter rewrites the SDP of each offer the page posts to /whep,
        # as if the browser had offered that.
        self.offer_filter = offer_filter
        # pages: more test pages of the proxy's own, {"/name.html": path on disk}.
        self.pages = {"/harness.html": HARNESS, "/whep_player.html": WHEP_PLAYER}
        self.pages.update(pages or {})
        self.reports = queue.Queue()
        self.commands = queue.Queue()
        self.requests = []  # (time.monotonic(), method, path) of every request the page made
        self.server = socket.socket()
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        # address: where the browser reaches it (10.77.0.1 from a phone's
        # own namespace, lossy_link.Phone).
        self.address = address
        self.server.bind((address, 0))
        self.server.listen(64)
        self.port = self.server.getsockname()[1]
        self.running = True
        threading.Thread(target=self._accept, daemon=True).start()

    def url(self, query="", page="harness.html"):
        return "http://%s:%d/%s%s" % (self.address, self.port, page, query)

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
            self.requests.append((time.monotonic(), parts[0], path))

            if path.split("?")[0] in self.pages:
                with open(self.pages[path.split("?")[0]], "rb") as f:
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
            elif parts[0] == "POST" and path.split("?")[0] == "/whep" and self.offer_filter is not None:
                self._forward(conn, self._filtered_offer(conn, head, rest))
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

    def _filtered_offer(self, conn, head, body):
        m = re.search(rb"(?im)^content-length:\s*(\d+)", head)
        length = int(m.group(1)) if m else 0
        while len(body) < length:
            chunk = conn.recv(65536)
            if not chunk:
                break
            body += chunk
        offer = self.offer_filter(body[:length].decode("latin-1")).encode("latin-1")
        head = re.sub(rb"(?im)^content-length:\s*\d+", b"Content-Length: %d" % len(offer), head)
        return head + b"\r\n\r\n" + offer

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


def tap_to_listen(page, plays, timeout=30.0):
    """Taps the page's button (page: a function evaluating JavaScript on it)
    until the expression plays is true, within timeout seconds; whether it
    came. A tap is repeated while the page is back at TAP TO LISTEN: one can
    come before the page's script has taken the button, or a first play() can
    be refused."""
    end = time.monotonic() + timeout
    tapped = None
    while time.monotonic() < end:
        if page(plays):
            return True
        if page("document.body.dataset.state") in (None, "", "TAP TO LISTEN") and \
                (tapped is None or time.monotonic() - tapped > 1.0):
            page("document.getElementById('state').click()")
            tapped = time.monotonic()
        time.sleep(0.05)
    return bool(page(plays))
