#!/usr/bin/python3
"""A small WHIP endpoint over HTTPS for the WHIP client's tests, driven line by
line over stdin/stdout.

    whip_stub.py --dir DIR [--token TOKEN] [--aiortc]

It makes a certificate authority and a certificate for 127.0.0.1 signed by it
in DIR (make_authority), serves https://127.0.0.1:PORT/whip and prints
"ca DIR/ca.pem" and "port PORT". Each request it gets is one line:

    request POST /whip auth=ok type=application/sdp reply=401 t=12.345
    request DELETE /whip/session/1 auth=ok t=13.001

auth is ok, bad or none: the token itself is never printed. A line on stdin
"script K1 K2 ..." sets how the next POSTs are answered, one each, the last
one for every POST after (answered "ok"):

    201            the answer and Location: /whip/session/N
    201deaf        the same, but that session's DELETE is never answered
    links          the same with Link headers naming a STUN and a TURN server
    401 403 404    refused
    503:S          busy, Retry-After: S
    nolocation     201 with the answer but no Location
    hang           never answers (the connection stays open)
    307 308        redirect to /whip/moved (relative), for the next kind
    307http        redirect to http://127.0.0.1:PORT/whip

"report" prints "frames N": the RTP packets the aiortc peers received;
"drop" closes the aiortc peers (the SFU's side of every session goes).
A POST with a wrong or missing token is answered 401 whatever the script.
The answer is a canned SDP built on the offer's mid and Opus payload type
(signalling only), or with --aiortc an answer of a real aiortc peer that
receives the audio.
"""
import argparse
import hmac
import http.server
import os
import re
import ssl
import subprocess
import sys
import threading
import time

TURN_USER = "stub-user"
TURN_CREDENTIAL = "stub-credential"


def make_authority(directory, name="127.0.0.1"):
    """A CA (ca.pem) and a server certificate for an IP address signed by it
    (server.pem, server.key) in directory; returns the CA's path."""
    ca_key, ca = os.path.join(directory, "ca.key"), os.path.join(directory, "ca.pem")
    key, csr, cert = (os.path.join(directory, n) for n in ("server.key", "server.csr", "server.pem"))
    ext = os.path.join(directory, "server.ext")
    run = lambda *a: subprocess.run(a, check=True, capture_output=True)  # noqa: E731
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-days", "2", "-keyout", ca_key, "-out", ca, "-subj", "/CN=VORNA test authority")
    run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", key, "-out", csr, "-subj", "/CN=" + name)
    with open(ext, "w") as f:
        f.write(f"subjectAltName=IP:{name}\n" if re.fullmatch(r"[0-9.]+", name) else f"subjectAltName=DNS:{name}\n")
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
        "-days", "2", "-out", cert, "-extfile", ext)
    return ca


def canned_answer(offer):
    mid = re.search(r"^a=mid:(\S+)", offer, re.M)
    mid = mid.group(1) if mid else "0"
    opus = re.search(r"^a=rtpmap:(\d+) opus/48000", offer, re.M | re.I)
    pt = opus.group(1) if opus else "111"
    fingerprint = ":".join(["AB"] * 32)
    return "\r\n".join([
        "v=0", "o=- 1 1 IN IP4 127.0.0.1", "s=-", "t=0 0", f"a=group:BUNDLE {mid}",
        f"m=audio 9 UDP/TLS/RTP/SAVPF {pt}", "c=IN IP4 127.0.0.1", f"a=mid:{mid}",
        "a=ice-ufrag:stub", "a=ice-pwd:stubstubstubstubstubstub", f"a=fingerprint:sha-256 {fingerprint}",
        "a=setup:passive", "a=rtcp-mux", "a=recvonly", f"a=rtpmap:{pt} opus/48000/2", f"a=fmtp:{pt} stereo=1",
        "a=candidate:1 1 UDP 2130706431 127.0.0.1 9 typ host", "a=end-of-candidates", ""])


class AiortcAnswerer:
    """Answers offers with real aiortc peers, on an event loop of its own."""

    def __init__(self):
        import asyncio
        self.asyncio = asyncio
        self.loop = asyncio.new_event_loop()
        self.peers = []
        self.frames = 0
        threading.Thread(target=self.loop.run_forever, daemon=True).start()

    def answer(self, offer):
        from aiortc import RTCPeerConnection, RTCSessionDescription
        from aiortc.rtcrtpreceiver import RTCRtpReceiver

        # The packets, counted as they arrive: the plug-in's 10 ms Opus
        # packets are more than aiortc's own decoder takes (20 ms frames).
        if not getattr(RTCRtpReceiver, "_stub_counts", False):
            original = RTCRtpReceiver._handle_rtp_packet

            async def counted(receiver, packet, arrival_time_ms):
                self.frames += 1

            RTCRtpReceiver._handle_rtp_packet = counted
            RTCRtpReceiver._stub_counts = True
            self.original = original

        async def make():
            pc = RTCPeerConnection()
            self.peers.append(pc)
            await pc.setRemoteDescription(RTCSessionDescription(offer, "offer"))
            await pc.setLocalDescription(await pc.createAnswer())
            return pc.localDescription.sdp

        return self.asyncio.run_coroutine_threadsafe(make(), self.loop).result(10)

    def drop(self):
        """Closes every peer, as an SFU that goes away does."""
        async def close_all():
            for pc in self.peers:
                await pc.close()
            self.peers.clear()

        self.asyncio.run_coroutine_threadsafe(close_all(), self.loop).result(10)


class Stub:
    def __init__(self, token, answerer):
        self.token = token
        self.answerer = answerer
        self.script = ["201"]
        self.lock = threading.Lock()
        self.sessions = 0
        self.deaf = set()   # sessions whose DELETE is never answered
        self.port = 0
        self.start = time.monotonic()

    def next_kind(self):
        with self.lock:
            return self.script.pop(0) if len(self.script) > 1 else self.script[0]

    def say(self, line):
        with self.lock:
            print(line, flush=True)


def handler_for(stub):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def auth(self):
            given = self.headers.get("Authorization")
            if given is None:
                return "none"
            expected = "Bearer " + stub.token
            return "ok" if hmac.compare_digest(given.encode(), expected.encode()) else "bad"

        def log(self, auth, reply):
            stub.say(f"request {self.command} {self.path} auth={auth} type={self.headers.get('Content-Type', '-')}"
                     f" reply={reply} t={time.monotonic() - stub.start:.3f}")

        def send(self, status, headers=(), body=b""):
            self.send_response(status)
            for name, value in headers:
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            offer = self.rfile.read(length).decode("utf-8", "replace")
            auth = self.auth()
            kind = self.next_kind_for(auth)
            self.log(auth, kind)
            if kind == "hang":
                # Never answered: the client must give up or be stopped.
                return self.hang()
            if kind in ("401", "403", "404"):
                return self.send(int(kind))
            if kind.startswith("503"):
                return self.send(503, [("Retry-After", kind.partition(":")[2] or "1")])
            if kind in ("307", "308"):
                return self.send(int(kind), [("Location", "/whip/moved")])
            if kind == "307http":
                return self.send(307, [("Location", f"http://127.0.0.1:{stub.port}/whip")])
            answer = (stub.answerer.answer(offer) if stub.answerer else canned_answer(offer)).encode()
            headers = [("Content-Type", "application/sdp")]
            if kind != "nolocation":
                with stub.lock:
                    stub.sessions += 1
                    headers.append(("Location", f"/whip/session/{stub.sessions}"))
                    if kind == "201deaf":
                        stub.deaf.add(f"/whip/session/{stub.sessions}")
            if kind == "links":
                headers.append(("Link", '<stun:127.0.0.1:3478>; rel="ice-server"'))
                headers.append(("Link", f'<turn:127.0.0.1:3478?transport=udp>; rel="ice-server"; '
                                        f'username="{TURN_USER}"; credential="{TURN_CREDENTIAL}"; '
                                        f'credential-type="password"'))
            self.send(201, headers, answer)

        def next_kind_for(self, auth):
            kind = stub.next_kind()
            return kind if auth == "ok" or kind == "hang" else "401"

        def hang(self):
            try:
                while self.connection.recv(1):
                    pass
            except (OSError, ssl.SSLError):
                pass
            self.close_connection = True

        def do_DELETE(self):
            auth = self.auth()
            if self.path in stub.deaf:
                self.log(auth, "hang")
                return self.hang()
            found = self.path.startswith("/whip/session/") and auth == "ok"
            self.log(auth, 200 if found else 404)
            self.send(200 if found else 404)

    return Handler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--token", default="")
    parser.add_argument("--aiortc", action="store_true")
    args = parser.parse_args()

    ca = make_authority(args.dir)
    stub = Stub(args.token, AiortcAnswerer() if args.aiortc else None)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler_for(stub))
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(args.dir, "server.pem"), os.path.join(args.dir, "server.key"))
    server.socket = context.wrap_socket(server.socket, server_side=True)
    stub.port = server.server_address[1]
    threading.Thread(target=server.serve_forever, daemon=True).start()
    stub.say(f"ca {ca}")
    stub.say(f"port {stub.port}")

    for line in sys.stdin:
        words = line.split()
        if words and words[0] == "script" and len(words) > 1:
            with stub.lock:
                stub.script = words[1:]
            stub.say("ok")
        elif words == ["drop"] and stub.answerer:
            stub.answerer.drop()
            stub.say("dropped")
        elif words == ["report"]:
            stub.say(f"frames {stub.answerer.frames if stub.answerer else 0}")
    server.shutdown()


if __name__ == "__main__":
    main()
