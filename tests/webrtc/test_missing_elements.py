#!/usr/bin/python3
"""A machine whose GStreamer lacks the WebRTC elements: the plug-in must not
promise WebRTC in /discover, must refuse offers at once with the offer route's
503, and must go on streaming MP3 as before."""

import os
import socket
import subprocess
import sys
import tempfile
import time

OFFER = ("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
         "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=ice-ufrag:Xq3b\r\n"
         "a=ice-pwd:k7mJ0a5CwWcA8yvyZ3XbEiYz\r\n"
         "a=fingerprint:sha-256 6B:8B:5D:EA:59:04:20:23:29:C8:87:1C:CC:87:32:BE:DD:8C:66:A5:8E:50:55:EA:8C:D3:B6:5C:09:5E:D6:BC\r\n"
         "a=setup:actpass\r\na=mid:0\r\na=recvonly\r\na=rtcp-mux\r\na=rtpmap:111 opus/48000/2\r\n")

UNAVAILABLE = (b"HTTP/1.1 503 Service Unavailable\r\nAccess-Control-Allow-Origin: *\r\n"
               b"Content-Length: 0\r\nConnection: close\r\n\r\n")


def exchange(request, limit=None):
    with socket.create_connection(("127.0.0.1", 3000), timeout=10) as s:
        s.sendall(request)
        data = b""
        while limit is None or len(data) < limit:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        return data


def wait_for_port(seconds=10):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", 3000), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.1)
    return False


def main():
    host, bundle = sys.argv[1], sys.argv[2]
    failures = []

    with tempfile.TemporaryDirectory() as empty:
        env = dict(os.environ)
        # No plug-in folder but an empty one, and a registry of its own so that
        # the machine's cached one is not used.
        env["GST_PLUGIN_SYSTEM_PATH_1_0"] = empty
        env["GST_PLUGIN_PATH_1_0"] = empty
        env["GST_REGISTRY_1_0"] = os.path.join(empty, "registry.bin")
        proc = subprocess.Popen([host, "--plugin", bundle, "--rate", "48000"], env=env,
                                stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            if not wait_for_port():
                failures.append("the plug-in did not open port 3000")
            else:
                reply = exchange(b"GET /discover HTTP/1.1\r\n\r\n")
                body = reply.split(b"\r\n\r\n", 1)[1]
                expected = (b'{"service":"ovm-sparrow","version":"0.2.0","webrtc":false,"protocol":2,'
                            b'"stream":"/stream","format":{"sampleRate":48000,"channels":2,"bitrate":320}}')
                if body != expected:
                    failures.append(f"/discover said {body!r}")

                offer = OFFER.encode()
                started = time.monotonic()
                reply = exchange(b"POST /webrtc/offer HTTP/1.1\r\nContent-Type: application/sdp\r\n"
                                 b"Content-Length: " + str(len(offer)).encode() + b"\r\n\r\n" + offer)
                print(f"offer refused in {(time.monotonic() - started) * 1000:.0f} ms")
                if reply != UNAVAILABLE:
                    failures.append(f"the offer got {reply[:200]!r}")

                stream = exchange(b"GET /stream HTTP/1.1\r\n\r\n", limit=100000)
                header, _, audio = stream.partition(b"\r\n\r\n")
                if b"audio/mpeg" not in header or len(audio) < 20000 or audio[:2] != b"\xff\xfb":
                    failures.append(f"MP3 did not flow: {len(audio)} bytes after {header[:60]!r}")
        finally:
            proc.stdin.write(b"quit\n")
            proc.stdin.flush()
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                failures.append("the host did not quit")

    for f in failures:
        print("FAIL:", f)
    print("ok" if not failures else "")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
