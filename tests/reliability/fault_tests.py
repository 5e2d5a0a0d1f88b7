#!/usr/bin/python3
"""Fault and soak tests against the running plug-in, in the headless host.

    scripts/offline-net tests/reliability/fault_tests.py HOST BUNDLE [--cycles N] [--offers N] [--json FILE]

Idle connections, a listener that stops reading, listeners reset or killed, a
soak of stream connections and WebRTC offers (file descriptors, threads and RSS
back to their baseline), a restart at a new rate under load, and shutdown under
that load. Prints one line of figures per check; exits non-zero on any failure.
"""

import argparse
import asyncio
import json
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from peer_support import PLUGIN_PORT as PORT  # noqa: E402
from peer_support import Host, check, request, require_test_network, summary, wait_for  # noqa: E402

SANITIZED = False
BLOCK = 480
figures = {}


# ---------------------------------------------------------------- HTTP helpers

def listener_count():
    status, _, body, _ = request("/")
    m = re.search(rb"Listeners: <strong>(\d+)</strong>", body)
    return int(m.group(1)) if status == 200 and m else -1


def port_answers():
    try:
        return request("/discover", timeout=2.0)[0] == 200
    except OSError:
        return False


class Listener:
    """A /stream client. Reads on a thread of its own unless told to stall."""

    def __init__(self, read=True):
        self.sock = socket.create_connection(("127.0.0.1", PORT), timeout=10)
        self.sock.sendall(b"GET /stream HTTP/1.1\r\nHost: x\r\n\r\n")
        self.bytes = 0
        self.closed = False
        self.header = b""
        while b"\r\n\r\n" not in self.header:
            chunk = self.sock.recv(1)
            if not chunk:
                raise OSError("stream closed before its header")
            self.header += chunk
        if read:
            self.thread = threading.Thread(target=self._read, daemon=True)
            self.thread.start()

    def _read(self):
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    break
                self.bytes += len(chunk)
        except OSError:
            pass
        self.closed = True

    def reset(self):
        # SO_LINGER with zero time: close() sends a reset instead of a FIN.
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.close()

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


def stream_cycle():
    """Connect to /stream, take the header and a little audio, hang up."""
    s = socket.create_connection(("127.0.0.1", PORT), timeout=10)
    s.sendall(b"GET /stream HTTP/1.1\r\n\r\n")
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    ok = data.startswith(b"HTTP/1.1 200 OK")
    s.close()
    return ok


# ---------------------------------------------------------------- WebRTC peers

def make_peer_class():
    from aiortc import RTCPeerConnection, RTCSessionDescription
    from aiortc.codecs import opus
    from av import AudioFrame

    def decode_any_length(self, encoded_frame):
        # aiortc expects 20 ms packets; the plug-in sends 10 ms ones.
        pcm = opus.ffi.new("int16_t[]", opus.SAMPLES_PER_FRAME * opus.CHANNELS)
        length = opus.lib.opus_decode(self.decoder, encoded_frame.data, len(encoded_frame.data),
                                      pcm, opus.SAMPLES_PER_FRAME, 0)
        if length <= 0:
            return []
        frame = AudioFrame(format="s16", layout="stereo", samples=length)
        frame.planes[0].update(bytes(opus.ffi.buffer(pcm, length * opus.CHANNELS * 2)))
        frame.pts = encoded_frame.timestamp
        frame.sample_rate = opus.SAMPLE_RATE
        frame.time_base = opus.TIME_BASE
        return [frame]

    opus.OpusDecoder.decode = decode_any_length

    class Peer:
        """An aiortc phone: posts its offer, connects, counts audio frames."""

        async def connect(self, timeout=15.0):
            self.frames = 0
            self.pc = RTCPeerConnection()
            self.pc.addTransceiver("audio", direction="recvonly")

            @self.pc.on("track")
            def on_track(track):
                async def consume():
                    while True:
                        try:
                            await track.recv()
                        except Exception:
                            return
                        self.frames += 1
                asyncio.ensure_future(consume())

            await self.pc.setLocalDescription(await self.pc.createOffer())
            loop = asyncio.get_running_loop()
            status, _, body, _ = await loop.run_in_executor(
                None, lambda: request("/webrtc/offer", "POST", self.pc.localDescription.sdp.encode()))
            if status != 200:
                await self.pc.close()
                return False
            await self.pc.setRemoteDescription(RTCSessionDescription(body.decode(), "answer"))
            deadline = time.monotonic() + timeout
            while self.pc.connectionState != "connected" and time.monotonic() < deadline:
                await asyncio.sleep(0.05)
            return self.pc.connectionState == "connected"

        async def close(self):
            await self.pc.close()

    return Peer


# ---------------------------------------------------------------- the checks

def check_idle_connections(count=100):
    idle = [socket.create_connection(("127.0.0.1", PORT), timeout=10) for _ in range(count)]
    time.sleep(0.2)
    times = []
    for path in ["/discover", "/position", "/", "/discover", "/nothing-here"] * 2:
        try:
            status, _, _, took = request(path, timeout=10)
        except OSError:
            status, took = 0, 10.0
        times.append(took)
        check(status in (200, 404) and took < 3.0,
              f"with {count} idle connections {path} answered {status} in {took:.2f} s (< 3 s)")
    for s in idle:
        s.close()
    figures["idle"] = {"connections": count, "requests": len(times), "slowest_s": round(max(times), 3)}


def check_stalled_listener(host, seconds=25.0):
    """Healthy listeners beside one that stops reading. The reference is the audio
    the host actually played (its block count), not the wall clock, so a host
    running late on a busy machine does not count against the plug-in."""
    healthy = [Listener() for _ in range(3)]
    stalled = Listener(read=False)
    marks = []
    host.on_status.append(lambda status: marks.append((int(status["blocks"]), [l.bytes for l in healthy])))
    time.sleep(seconds + 2.0)
    host.on_status.clear()
    (b0, start), (b1, end) = marks[1], marks[-1]
    expected = (b1 - b0) * BLOCK / 1152 * 960  # 960-byte frames of 1152 samples at 48 kHz, 320 kbit/s
    got = [e - s for s, e in zip(start, end)]
    ratios = [g / expected for g in got]
    for i, r in enumerate(ratios):
        check(r >= 0.99, f"healthy listener {i} got {r * 100:.2f} % of the bytes beside a stalled one (>= 99 %)")
    check(listener_count() == 3, "the stalled listener was dropped, the healthy ones kept")
    figures["stalled"] = {"blocks": b1 - b0, "expected_bytes": int(expected), "received": got,
                          "ratios": [round(r, 4) for r in ratios]}
    for l in healthy + [stalled]:
        l.close()
    check(wait_for(lambda: listener_count() == 0, 5.0), "every listener of that check is gone afterwards")


def killed_child(count):
    """A child process that opens listeners and is then killed: the kernel closes
    its sockets, with unread audio queued."""
    code = ("import socket,sys,time\n"
            f"s=[socket.create_connection(('127.0.0.1',{PORT})) for _ in range({count})]\n"
            "[x.sendall(b'GET /stream HTTP/1.1\\r\\n\\r\\n') for x in s]\n"
            "print('ready',flush=True)\ntime.sleep(60)\n")
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True)
    child.stdout.readline()
    return child


def check_reset_and_killed():
    listeners = [Listener() for _ in range(6)]
    child = killed_child(4)
    check(wait_for(lambda: listener_count() == 10, 3.0), "10 listeners registered")

    for l in listeners[:3]:
        l.reset()
    t0 = time.monotonic()
    ok = wait_for(lambda: listener_count() == 7, 2.0)
    took_reset = time.monotonic() - t0
    check(ok, f"3 reset listeners dropped from the count in {took_reset:.3f} s")

    child.send_signal(signal.SIGKILL)
    child.wait()
    t0 = time.monotonic()
    ok = wait_for(lambda: listener_count() == 3, 2.0)
    took_kill = time.monotonic() - t0
    check(ok, f"4 listeners of a killed process dropped from the count in {took_kill:.3f} s")

    # The remaining ones still stream.
    before = [l.bytes for l in listeners[3:]]
    time.sleep(1.0)
    check(all(l.bytes > b for l, b in zip(listeners[3:], before)), "the other 3 listeners still receive audio")
    figures["reset_killed"] = {"reset": 3, "killed": 4, "reset_seen_s": round(took_reset, 3),
                               "killed_seen_s": round(took_kill, 3)}
    for l in listeners[3:]:
        l.close()
    wait_for(lambda: listener_count() == 0, 5.0)


def check_soak(host, cycles, offers, check_rss=True):
    Peer = make_peer_class()

    # Warm up: the first connections and offers allocate what stays for good
    # (thread stacks, GStreamer's plug-in registry, codec tables).
    for _ in range(20):
        stream_cycle()

    async def warm():
        p = Peer()
        await p.connect()
        await p.close()

    # The last peer that hung up stays registered, with its sockets, until the
    # next offer prunes it; so the baseline, like the end, has one such peer.
    for _ in range(3):
        asyncio.run(warm())
    time.sleep(3.0)
    wait_for(lambda: listener_count() == 0, 5.0)
    before = host.snapshot()

    failed_cycles = 0
    t0 = time.monotonic()
    for _ in range(cycles):
        if not stream_cycle():
            failed_cycles += 1
    stream_s = time.monotonic() - t0

    async def offer_all():
        connected = 0
        for _ in range(offers):
            p = Peer()
            if await p.connect():
                connected += 1
            await p.close()
        return connected

    t0 = time.monotonic()
    connected = asyncio.run(offer_all())
    offer_s = time.monotonic() - t0

    # Closed connections leave through their listeners' next pass and the peers'
    # pruning; give both a moment.
    settled = wait_for(lambda: listener_count() == 0, 10.0)
    time.sleep(3.0)
    after = host.snapshot()
    for _ in range(20):
        if after["fds"] <= before["fds"] and after["threads"] <= before["threads"]:
            break
        time.sleep(0.5)
        after = host.snapshot()

    check(failed_cycles == 0, f"{cycles} stream connect-and-disconnect cycles, {failed_cycles} without a stream header")
    check(connected == offers, f"{connected} of {offers} offers connected")
    check(settled, "listener count back to 0")
    check(after["fds"] <= before["fds"], f"file descriptors {before['fds']} -> {after['fds']}")
    check(after["threads"] <= before["threads"], f"threads {before['threads']} -> {after['threads']}")
    rss_growth_kb = after["rss_kb"] - before["rss_kb"]
    if check_rss:
        check(rss_growth_kb <= 8192, f"RSS {before['rss_kb']} kB -> {after['rss_kb']} kB (growth <= 8 MB)")
    figures["soak"] = {"stream_cycles": cycles, "stream_seconds": round(stream_s, 1), "offers": offers,
                       "offers_connected": connected, "offer_seconds": round(offer_s, 1),
                       "before": before, "after": after}


def load_up(Peer, loop, listeners=20, peers=3):
    ls = [Listener() for _ in range(listeners)]
    ps = []
    for _ in range(peers):
        p = Peer()
        if loop.run_until_complete(p.connect()):
            ps.append(p)
    check(wait_for(lambda: listener_count() == listeners, 3.0), f"{listeners} listeners registered")
    check(len(ps) == peers, f"{len(ps)} of {peers} WebRTC peers connected")
    return ls, ps


def check_restart(host):
    Peer = make_peer_class()
    loop = asyncio.new_event_loop()
    ls, ps = load_up(Peer, loop)

    host.send("prepare 44100 441")
    t0 = time.monotonic()
    all_closed = wait_for(lambda: all(l.closed for l in ls), 5.0)
    closed_s = time.monotonic() - t0
    check(all_closed, f"all {len(ls)} listeners closed by the restart ({closed_s:.2f} s)")

    def peers_gone():
        loop.run_until_complete(asyncio.sleep(0.05))
        return all(p.pc.connectionState in ("closed", "failed", "disconnected") for p in ps)

    check(wait_for(peers_gone, 40.0, 0.0), "every WebRTC peer's connection ended by the restart")

    def reopened():
        try:
            status, _, body, _ = request("/discover", timeout=2.0)
            return status == 200 and b'"sampleRate":44100' in body
        except OSError:
            return False

    check(wait_for(reopened, 5.0), "port 3000 reopened at 44100 Hz")
    check(host.proc.poll() is None, "the host is still running")
    for l in ls:
        l.close()
    for p in ps:
        loop.run_until_complete(p.close())
    loop.close()
    figures["restart"] = {"listeners": len(ls), "peers": len(ps), "listeners_closed_s": round(closed_s, 2)}


def check_shutdown(host):
    Peer = make_peer_class()
    loop = asyncio.new_event_loop()
    ls, ps = load_up(Peer, loop)
    stalled = Listener(read=False)
    t0 = time.monotonic()
    host.send("quit")
    wait_for(lambda: host.stopped_at is not None, 10.0)
    try:
        host.proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        host.proc.kill()
    stop_ms = ((host.stopped_at or time.monotonic()) - t0) * 1000.0
    exit_ms = (time.monotonic() - t0) * 1000.0
    # The plug-in is shut down and destroyed between "stopped" and the exit.
    # A sanitizer slows the process's own teardown after the plug-in is gone.
    limit_ms = 3000.0 if SANITIZED else 1500.0
    check(exit_ms < limit_ms, f"shutdown under load (20 listeners, 3 peers, 1 stalled): the host exited {exit_ms:.0f} ms after quit (< {limit_ms:.0f} ms)")
    check(host.proc.returncode == 0, f"the host exited cleanly (code {host.proc.returncode})")
    check(all(l.closed for l in ls), "every listener closed at shutdown")
    for p in ps:
        loop.run_until_complete(p.close())
    loop.close()
    stalled.close()
    figures["shutdown"] = {"quit_to_stopped_ms": round(stop_ms), "quit_to_exit_ms": round(exit_ms)}


def main():
    args = argparse.ArgumentParser()
    args.add_argument("host")
    args.add_argument("bundle")
    args.add_argument("--cycles", type=int, default=1000)
    args.add_argument("--offers", type=int, default=100)
    args.add_argument("--json")
    args.add_argument("--only", help="comma-separated checks: idle,stalled,reset,soak,restart,shutdown")
    args.add_argument("--sanitized", action="store_true", help="a sanitizer build: RSS is not checked")
    a = args.parse_args()

    global SANITIZED
    SANITIZED = a.sanitized
    require_test_network()
    only = set(a.only.split(",")) if a.only else None
    wanted = lambda name: only is None or name in only
    host = Host(a.host, a.bundle, ["--rate", "48000", "--block", str(BLOCK)])
    try:
        if not wait_for(port_answers, 20.0, 0.1):
            print("\n".join(host.lines))
            print("FAIL the plug-in never answered on port 3000")
            return 1
        if wanted("idle"):
            check_idle_connections()
        if wanted("stalled"):
            check_stalled_listener(host)
        if wanted("reset"):
            check_reset_and_killed()
        if wanted("soak"):
            check_soak(host, a.cycles, a.offers, check_rss=not a.sanitized)
        if wanted("restart"):
            check_restart(host)
        if wanted("shutdown"):
            check_shutdown(host)
    finally:
        if host.proc.poll() is None:
            host.proc.kill()
            host.proc.wait()

    print(json.dumps(figures, indent=1))
    if a.json:
        with open(a.json, "w") as f:
            json.dump(figures, f, indent=1)
    return summary()


if __name__ == "__main__":
    sys.exit(main())
