"""A real SFU for the tests: Janus (Debian's janus, 1.1.2) started by the test
with a configuration of its own, and a small WHIP front on Janus's HTTP API.

Janus 1.1.2 takes media only through its own JSON API, so the front turns a
WHIP exchange into VideoRoom requests: a POST of an SDP offer (Bearer token
checked) joins a publisher to the room and answers 201 with Janus's answer, a
Location and, when given, Link rel="ice-server" headers; a DELETE of that
Location ends the publisher's Janus session. The front speaks HTTPS with a
certificate signed by a throwaway authority (TestCa), whose PEM is what a
client's whip_ca names.

Everything binds to the test's namespace: Janus's API to 127.0.0.1, its ICE
to the namespace's veth (10.77.0.1) and an RTP port range of its own (so that
nftables can block exactly Janus's media), no STUN server. Only the HTTP
transport and the VideoRoom plug-in load.

    ca = TestCa(tmp)
    janus = Janus(tmp)                      # started; .stop(), .start()
    front = WhipFront(janus, ca, TOKEN)     # front.url, front.close()
    sub = Subscriber(janus)                 # aiortc through Janus's API
"""

import http.server
import itertools
import json
import os
import queue
import random
import socket
import ssl
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOM = 1234
NAMESPACE_ADDRESS = "10.77.0.1"
# Janus's RTP/RTCP ports: below the kernel's ephemeral range, where the
# plug-in's own ICE sockets are, so a rule on them touches Janus alone.
RTP_PORTS = (21000, 21999)
JANUS_PLUGINS = "/usr/lib/x86_64-linux-gnu/janus/plugins"
JANUS_TRANSPORTS = "/usr/lib/x86_64-linux-gnu/janus/transports"


def free_port(address="127.0.0.1"):
    with socket.socket() as s:
        s.bind((address, 0))
        return s.getsockname()[1]


class TestCa:
    """A certificate authority made for one test, and a server certificate it
    signs for the front's names and addresses."""

    def __init__(self, tmp, names=("sfu.vorna.test",), addresses=("127.0.0.1", NAMESPACE_ADDRESS)):
        self.dir = os.path.join(tmp, "ca")
        os.makedirs(self.dir, exist_ok=True)
        self.ca_cert = os.path.join(self.dir, "ca.pem")
        self.ca_key = os.path.join(self.dir, "ca.key")
        self.cert = os.path.join(self.dir, "server.pem")
        self.key = os.path.join(self.dir, "server.key")
        run = lambda *args: subprocess.run(list(args), check=True, capture_output=True)  # noqa: E731
        run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-keyout", self.ca_key,
            "-out", self.ca_cert, "-subj", "/CN=VORNA test authority",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        csr = os.path.join(self.dir, "server.csr")
        run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", self.key, "-out", csr,
            "-subj", "/CN=" + names[0])
        ext = os.path.join(self.dir, "server.ext")
        alt = ",".join(["DNS:" + n for n in names] + ["IP:" + a for a in addresses])
        with open(ext, "w") as f:
            f.write("subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n" % alt)
        run("openssl", "x509", "-req", "-in", csr, "-CA", self.ca_cert, "-CAkey", self.ca_key, "-CAcreateserial",
            "-days", "2", "-out", self.cert, "-extfile", ext)
        os.chmod(self.ca_cert, 0o644)


JANUS_JCFG = """general: {{
    configs_folder = "{cfg}"
    plugins_folder = "{plugins}"
    transports_folder = "{transports}"
    events_folder = "{cfg}/none"
    loggers_folder = "{cfg}/none"
    log_to_stdout = false
    log_to_file = "{log}"
    debug_level = 4
    debug_timestamps = true
    debug_colors = false
    server_name = "vorna-test-sfu"
    session_timeout = 60
}}
media: {{
    ipv6 = false
    rtp_port_range = "{ports}"
    no_media_timer = 1
}}
nat: {{
    nice_debug = false
    ice_enforce_list = "{address}"
}}
plugins: {{
    disable = "{disabled_plugins}"
}}
transports: {{
    disable = "{disabled_transports}"
}}
events: {{
    broadcast = false
}}
"""

HTTP_JCFG = """general: {{
    json = "plain"
    base_path = "/janus"
    http = true
    port = {port}
    ip = "127.0.0.1"
    https = false
}}
admin: {{
    admin_http = false
    admin_https = false
}}
"""

# Opus only; its in-band FEC kept. The room forwards each publisher's packets
# as they come, so a stereo stream stays stereo, and the subscriber's offer
# carries the publisher's stereo=1 on (see Subscriber: it checks).
VIDEOROOM_JCFG = """general: {{
}}
room-{room}: {{
    description = "VORNA mix"
    publishers = 4
    audiocodec = "opus"
    opus_fec = true
    audiolevel_ext = false
    record = false
}}
"""


# A second Janus down the line: its Streaming plug-in takes the RTP that the
# first one's VideoRoom forwards (rtp_forward) to this port, and offers it to
# its own listeners as mountpoint 1.
STREAMING_JCFG = """general: {{
}}
vorna-forwarded: {{
    type = "rtp"
    id = 1
    description = "VORNA mix, forwarded"
    media = (
        {{
            type = "audio"
            mid = "a"
            port = {port}
            pt = 111
            codec = "opus"
            fmtp = "stereo=1;sprop-stereo=1"
        }}
    )
}}
"""


class Janus:
    """Janus with its own configuration folder under tmp; started at once.
    With forward_port, a relay Janus instead: its Streaming plug-in alone,
    taking RTP on that port (STREAMING_JCFG)."""

    def __init__(self, tmp, address=NAMESPACE_ADDRESS, ports=RTP_PORTS, forward_port=None, name="janus"):
        self.cfg = os.path.join(tmp, name)
        os.makedirs(os.path.join(self.cfg, "none"), exist_ok=True)
        self.log = os.path.join(self.cfg, "janus.log")
        self.port = free_port()
        self.ports = ports
        keep = "libjanus_streaming.so" if forward_port else "libjanus_videoroom.so"
        plugins = sorted(p for p in os.listdir(JANUS_PLUGINS) if p.endswith(".so") and p != keep)
        transports = sorted(t for t in os.listdir(JANUS_TRANSPORTS) if t.endswith(".so") and t != "libjanus_http.so")
        files = {
            "janus.jcfg": JANUS_JCFG.format(cfg=self.cfg, plugins=JANUS_PLUGINS, transports=JANUS_TRANSPORTS,
                                            log=self.log, ports="%d-%d" % ports, address=address,
                                            disabled_plugins=",".join(plugins), disabled_transports=",".join(transports)),
            "janus.transport.http.jcfg": HTTP_JCFG.format(port=self.port),
        }
        if forward_port:
            files["janus.plugin.streaming.jcfg"] = STREAMING_JCFG.format(port=forward_port)
        else:
            files["janus.plugin.videoroom.jcfg"] = VIDEOROOM_JCFG.format(room=ROOM)
        for name, text in files.items():
            with open(os.path.join(self.cfg, name), "w") as f:
                f.write(text)
        self.proc = None
        self.start()

    @property
    def api(self):
        return "http://127.0.0.1:%d/janus" % self.port

    def start(self, timeout=20):
        self.proc = subprocess.Popen(["janus", "-C", os.path.join(self.cfg, "janus.jcfg"), "-F", self.cfg, "-N"],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     start_new_session=True)
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if self.proc.poll() is not None:
                raise RuntimeError("janus exited (%s): %s" % (self.proc.returncode, self.log_tail()))
            try:
                if api_call(self.api + "/info", None, timeout=2).get("janus") == "server_info":
                    return
            except (OSError, ValueError):
                pass
            time.sleep(0.1)
        raise RuntimeError("janus did not answer on its API: " + self.log_tail())

    def stop(self):
        """Ends Janus at once, as a crash or a power cut would: its peers are told nothing."""
        if self.proc and self.proc.poll() is None:
            os.killpg(self.proc.pid, 9)
            self.proc.wait()

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def log_tail(self, lines=30):
        try:
            with open(self.log, errors="replace") as f:
                return "".join(f.readlines()[-lines:])
        except OSError:
            return ""

    def close(self):
        self.stop()


def api_call(url, body, timeout=10):
    """One request to Janus's HTTP API: a POST of body, or a GET when None."""
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=timeout) as r:
        return json.loads(r.read())


class JanusSession:
    """One Janus session with one plug-in handle (VideoRoom unless named); its events read by a long
    poll on a thread of its own, a keepalive sent every 20 s."""

    def __init__(self, api, plugin="janus.plugin.videoroom"):
        self.api = api
        self.transactions = itertools.count(1)
        self.events = queue.Queue()
        self.waiting = {}
        self.lock = threading.Lock()
        self.closed = threading.Event()
        self.session = self._call(api, {"janus": "create"})["data"]["id"]
        self.handle = self._call("%s/%d" % (api, self.session),
                                 {"janus": "attach", "plugin": plugin})["data"]["id"]
        threading.Thread(target=self._poll, daemon=True).start()
        threading.Thread(target=self._keepalive, daemon=True).start()

    def _call(self, url, body):
        body = dict(body, transaction="t%d" % next(self.transactions))
        reply = api_call(url, body)
        if reply.get("janus") == "error":
            raise RuntimeError("janus: %s" % reply.get("error"))
        return reply

    def _poll(self):
        while not self.closed.is_set():
            try:
                got = api_call("%s/%d?maxev=10&rid=%d" % (self.api, self.session, int(time.time() * 1000)), None,
                               timeout=40)
            except (OSError, ValueError):
                if self.closed.wait(0.2):
                    return
                continue
            for event in got if isinstance(got, list) else [got]:
                with self.lock:
                    box = self.waiting.get(event.get("transaction"))
                (box or self.events).put(event)

    def _keepalive(self):
        while not self.closed.wait(20):
            try:
                api_call("%s/%d" % (self.api, self.session), {"janus": "keepalive", "transaction": "k"})
            except (OSError, ValueError):
                pass

    def request(self, body):
        """A synchronous plug-in request: its plugin data."""
        reply = self._call("%s/%d/%d" % (self.api, self.session, self.handle), {"janus": "message", "body": body})
        return reply["plugindata"]["data"]

    def message(self, body, jsep=None, timeout=15):
        """An asynchronous plug-in request: the event that answers it."""
        transaction = "m%d" % next(self.transactions)
        box = queue.Queue()
        with self.lock:
            self.waiting[transaction] = box
        try:
            msg = {"janus": "message", "body": body, "transaction": transaction}
            if jsep:
                msg["jsep"] = jsep
            reply = api_call("%s/%d/%d" % (self.api, self.session, self.handle), msg)
            if reply.get("janus") == "error":
                raise RuntimeError("janus: %s" % reply.get("error"))
            end = time.monotonic() + timeout
            while time.monotonic() < end:
                try:
                    event = box.get(timeout=0.2)
                except queue.Empty:
                    continue
                if event.get("janus") == "event":
                    data = event["plugindata"]["data"]
                    if "error" in data:
                        raise RuntimeError("videoroom: %s" % data["error"])
                    return event
            raise TimeoutError("no answer from Janus to %s" % body.get("request"))
        finally:
            with self.lock:
                self.waiting.pop(transaction, None)

    def close(self):
        self.closed.set()
        try:
            api_call("%s/%d" % (self.api, self.session), {"janus": "destroy", "transaction": "d"}, timeout=5)
        except (OSError, ValueError):
            pass


def publishers(api, room=ROOM):
    """The ids of the room's publishers that are sending."""
    s = JanusSession(api)
    try:
        data = s.request({"request": "listparticipants", "room": room})
        return [p["id"] for p in data.get("participants", []) if p.get("publisher")]
    finally:
        s.close()


class WhipFront:
    """A WHIP endpoint over HTTPS at url, in front of Janus's VideoRoom.

    It keeps what it was asked (requests: method, path, whether the token
    matched, status), and the Janus session of each publisher. While Janus
    does not answer, a POST gets 503 with Retry-After: 1, as a gateway whose
    server is away answers."""

    def __init__(self, janus, ca, token, address="127.0.0.1", ice_servers=(), path="/whip/vorna"):
        self.janus, self.token, self.path = janus, token, path
        self.ice_servers = list(ice_servers)  # Link header values, as sent
        self.requests = []
        self.resources = {}  # id -> JanusSession
        self.lock = threading.Lock()
        front = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _reply(self, status, body=b"", headers=()):
                self.send_response(status)
                for k, v in headers:
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
                with front.lock:
                    front.requests.append({"method": self.command, "path": self.path, "status": status,
                                           "token_ok": self._authorised(), "at": time.monotonic()})

            def _authorised(self):
                return self.headers.get("Authorization", "") == "Bearer " + front.token

            def _body(self):
                length = int(self.headers.get("Content-Length") or 0)
                return self.rfile.read(length) if length else b""

            def do_POST(self):
                offer = self._body()
                if self.path != front.path:
                    return self._reply(404)
                if not self._authorised():
                    return self._reply(401, headers=[("WWW-Authenticate", "Bearer")])
                if self.headers.get("Content-Type", "").split(";")[0].strip() != "application/sdp":
                    return self._reply(415)
                try:
                    resource, answer = front._publish(offer.decode())
                except OSError:
                    # Janus is not there (or not yet answering): come back soon.
                    return self._reply(503, headers=[("Retry-After", "1")])
                except (ValueError, RuntimeError, TimeoutError, KeyError) as e:
                    return self._reply(500, str(e).encode())
                headers = [("Content-Type", "application/sdp"), ("Location", front.path + "/" + resource),
                           ("ETag", '"%s"' % resource)]
                headers += [("Link", link) for link in front.ice_servers]
                self._reply(201, answer.encode(), headers)

            def do_DELETE(self):
                self._body()
                if not self._authorised():
                    return self._reply(401)
                resource = self.path[len(front.path) + 1:] if self.path.startswith(front.path + "/") else None
                with front.lock:
                    session = front.resources.pop(resource, None)
                if session is None:
                    return self._reply(404)
                session.close()
                self._reply(200)

            def do_PATCH(self):
                self._body()
                self._reply(405, headers=[("Allow", "POST, DELETE")])

            def do_OPTIONS(self):
                self._reply(204, headers=[("Allow", "POST, DELETE")])

        self.server = http.server.ThreadingHTTPServer((address, 0), Handler)
        self.server.daemon_threads = True
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(ca.cert, ca.key)
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        self.url = "https://%s:%d%s" % (address, self.port, path)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def _publish(self, offer):
        session = JanusSession(self.janus.api)
        try:
            event = session.message({"request": "joinandconfigure", "room": ROOM, "ptype": "publisher",
                                     "display": "vorna", "audio": True, "video": False},
                                    {"type": "offer", "sdp": offer})
        except Exception:
            session.close()
            raise
        resource = "%016x" % random.getrandbits(64)
        with self.lock:
            self.resources[resource] = session
        return resource, event["jsep"]["sdp"]

    def count(self, method, status=None):
        with self.lock:
            return sum(1 for r in self.requests if r["method"] == method and (status is None or r["status"] == status))

    def forget(self):
        """Drops the sessions of a Janus that is gone (they went with it)."""
        with self.lock:
            sessions, self.resources = list(self.resources.values()), {}
        for s in sessions:
            s.closed.set()

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        with self.lock:
            sessions, self.resources = list(self.resources.values()), {}
        for s in sessions:
            s.close()


class Subscriber:
    """janus_subscriber.py (aiortc) in a process of its own, pulling the room's
    publisher from Janus (or, with mountpoint, a relay Janus's Streaming
    mountpoint): count peer connections, the first one decoded."""

    def __init__(self, janus, count=1, left=440, right=1000, lan_whep=None, mountpoint=None):
        where = "mountpoint:%d" % mountpoint if mountpoint else str(ROOM)
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "janus_subscriber.py"), janus.api,
                                      where, str(count), str(left), str(right)] + ([lan_whep] if lan_whep else []),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def ask(self, **cmd):
        """Sends a command and returns the first JSON line that answers it."""
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()
        while True:
            line = self.proc.stdout.readline()
            if not line:
                raise RuntimeError("the subscriber exited")
            reply = json.loads(line)
            if reply.get("reply") == cmd.get("cmd"):
                return reply

    def wait(self, predicate, timeout, **cmd):
        """The first report (cmd "report" unless named) that satisfies predicate, or the last one."""
        cmd.setdefault("cmd", "report")
        end = time.monotonic() + timeout
        while True:
            r = self.ask(**cmd)
            if predicate(r) or time.monotonic() >= end:
                return r
            time.sleep(0.25)

    def close(self):
        try:
            self.ask(cmd="close")
            self.proc.wait(10)
        except (OSError, RuntimeError, ValueError, subprocess.TimeoutExpired):
            self.proc.kill()
            self.proc.wait()


def tones_apart(report, floor_db, margin=20):
    """Whether a subscriber's report hears each tone in its own channel: a
    steady stream (50 packets and more), each tone above floor_db on its side
    and margin dB above what leaks of it into the other channel."""
    lv = report.get("levels") or {}
    try:
        ll, lr = lv["left"]["atLeft"], lv["left"]["atRight"]
        rr, rl = lv["right"]["atRight"], lv["right"]["atLeft"]
    except (KeyError, TypeError):
        return False
    if None in (ll, lr, rr, rl):
        return False
    return (report.get("packets") or 0) >= 50 and ll > floor_db and rr > floor_db \
        and ll - lr > margin and rr - rl > margin


# The floors: aiortc's levels are the tone's amplitude against full scale;
# Chromium's are its analyser's spectrum (a Blackman window, lower).
AIORTC_FLOOR, CHROMIUM_FLOOR = -30, -50


class BrowserSubscriber:
    """Headless Chromium on janus_page.html, subscribed to the room's publisher
    through Janus's HTTP API; its reports are the levels of each tone in each
    channel (dB of the analyser's spectrum), its state and packets."""

    def __init__(self, janus, left=440, right=1000):
        from peer_support import Browser, PageServer
        self.pages = PageServer({"/janus.html": (os.path.join(HERE, "janus_page.html"), "text/html; charset=utf-8")})
        self.browser = Browser("chromium", self.pages.url("/janus.html?api=%s&room=%d&left=%d&right=%d"
                                                          % (janus.api, ROOM, left, right)))
        self.last = {}
        self.error = None

    def wait(self, predicate, timeout):
        """The first report that satisfies predicate, or the last one (a page
        error is kept in error)."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                r = self.pages.reports.get(timeout=0.5)
            except queue.Empty:
                continue
            if r.get("label") == "error":
                self.error = r.get("error")
                return self.last
            self.last = r
            if predicate(r):
                return r
        return self.last

    def close(self):
        self.browser.close()
        self.pages.close()


def forward(api, host, port, room=ROOM):
    """Asks the VideoRoom to forward its publisher's audio as plain RTP to
    host:port (payload type 111), as one Janus feeds another; the forwarder's id."""
    s = JanusSession(api)
    try:
        feed = [p["id"] for p in s.request({"request": "listparticipants", "room": room})["participants"]
                if p.get("publisher")][0]
        return s.request({"request": "rtp_forward", "room": room, "publisher_id": feed, "host": host,
                           "streams": [{"mid": "0", "port": port, "pt": 111}]})
    finally:
        s.close()


def nft_block_udp(table, ports=RTP_PORTS):
    """Drops every UDP packet to or from Janus's media ports (both ways, as a
    firewall that closed would)."""
    rules = ("table inet %s {\n chain in { type filter hook input priority 0; policy accept;\n"
             "  udp dport %d-%d drop\n  udp sport %d-%d drop\n }\n"
             " chain out { type filter hook output priority 0; policy accept;\n"
             "  udp dport %d-%d drop\n  udp sport %d-%d drop\n }\n}\n") % ((table,) + ports * 4)
    subprocess.run(["nft", "-f", "-"], input=rules, text=True, check=True)


def nft_unblock(table):
    subprocess.run(["nft", "delete", "table", "inet", table], check=True)
