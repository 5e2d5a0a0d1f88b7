#!/usr/bin/python3
"""N WebRTC receivers (aiortc) in one process, standing for phones.

    webrtc_peers.py --count N [--url http://127.0.0.1:3000/webrtc/offer] [--timeout S]
    webrtc_peers.py --count N --janus http://127.0.0.1:8088/janus [--mountpoint 1]

Each peer POSTs its offer and applies the answer, or, with --janus, asks the
Janus streaming plug-in to watch a mountpoint and answers Janus's offer; the
audio is received and decrypted but not decoded, so that the receivers cost the
shared machine little.
Prints "connected K" once every peer is connected (or at the time-out), then
waits for "quit" on standard input.
"""
import argparse
import asyncio
import json
import secrets
import sys
import urllib.request

from aiortc import RTCPeerConnection, RTCSessionDescription
from aiortc.codecs import opus

# Received packets are counted by the RTP layer; decoding them would only load
# the machine that is being measured.
opus.OpusDecoder.decode = lambda self, encoded_frame: []


def post_offer(url, sdp, timeout):
    req = urllib.request.Request(url, data=sdp.encode(), method="POST",
                                 headers={"Content-Type": "application/sdp"})
    with urllib.request.urlopen(req, timeout=timeout) as r:
        return r.read().decode()


async def connect_one(url, timeout, retry_until):
    loop = asyncio.get_event_loop()
    while True:
        pc = RTCPeerConnection()
        pc.addTransceiver("audio", direction="recvonly")
        await pc.setLocalDescription(await pc.createOffer())
        try:
            answer = await loop.run_in_executor(None, post_offer, url, pc.localDescription.sdp, timeout)
            await pc.setRemoteDescription(RTCSessionDescription(answer, "answer"))
            return pc
        except Exception:
            await pc.close()
            if loop.time() > retry_until:
                raise
            await asyncio.sleep(0.5)


class JanusSession:
    """One viewer's session with Janus over its plain HTTP transport: create,
    attach the streaming plug-in, watch, start; a keep-alive within Janus's
    60 s session time-out."""

    def __init__(self, base, timeout):
        self.base = base
        self.timeout = timeout
        self.session = None
        self.handle = None

    def call(self, path, body):
        body = dict(body, transaction=secrets.token_hex(6))
        req = urllib.request.Request(self.base + path, data=json.dumps(body).encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=self.timeout) as r:
            reply = json.loads(r.read())
        if reply.get("janus") == "error":
            raise RuntimeError(f"janus: {reply.get('error')}")
        return reply

    def event(self):
        """The next event of this session that carries a JSEP (a long poll)."""
        while True:
            with urllib.request.urlopen(f"{self.base}/{self.session}?maxev=1", timeout=self.timeout + 30) as r:
                reply = json.loads(r.read())
            for ev in reply if isinstance(reply, list) else [reply]:
                if ev.get("janus") == "event" and "jsep" in ev:
                    return ev

    def open(self, mountpoint):
        self.session = self.call("", {"janus": "create"})["data"]["id"]
        self.handle = self.call(f"/{self.session}", {"janus": "attach", "plugin": "janus.plugin.streaming"})["data"]["id"]
        self.call(f"/{self.session}/{self.handle}", {"janus": "message", "body": {"request": "watch", "id": mountpoint}})
        return self.event()["jsep"]["sdp"]

    def start(self, sdp):
        self.call(f"/{self.session}/{self.handle}", {"janus": "message", "body": {"request": "start"},
                                                      "jsep": {"type": "answer", "sdp": sdp}})

    def keepalive(self):
        self.call(f"/{self.session}", {"janus": "keepalive"})

    def destroy(self):
        try:
            self.call(f"/{self.session}", {"janus": "destroy"})
        except Exception:
            pass


async def connect_janus(base, mountpoint, timeout):
    loop = asyncio.get_event_loop()
    session = JanusSession(base, timeout)
    offer = await loop.run_in_executor(None, session.open, mountpoint)
    pc = RTCPeerConnection()
    await pc.setRemoteDescription(RTCSessionDescription(offer, "offer"))
    await pc.setLocalDescription(await pc.createAnswer())
    await loop.run_in_executor(None, session.start, pc.localDescription.sdp)
    pc.janus = session
    return pc


async def keep_janus_alive(pcs):
    loop = asyncio.get_event_loop()
    while True:
        await asyncio.sleep(20)
        for pc in pcs:
            try:
                await loop.run_in_executor(None, pc.janus.keepalive)
            except Exception:
                pass


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--count", type=int, default=1)
    ap.add_argument("--url", default="http://127.0.0.1:3000/webrtc/offer")
    ap.add_argument("--janus", help="the base URL of Janus's HTTP API; viewers watch --mountpoint")
    ap.add_argument("--mountpoint", type=int, default=1)
    ap.add_argument("--timeout", type=float, default=60.0)
    args = ap.parse_args()

    loop = asyncio.get_event_loop()
    deadline = loop.time() + args.timeout
    pcs = []
    for _ in range(args.count):  # the plug-in answers one offer at a time
        if args.janus:
            pcs.append(await connect_janus(args.janus, args.mountpoint, 10.0))
        else:
            pcs.append(await connect_one(args.url, 10.0, deadline))

    keeper = asyncio.ensure_future(keep_janus_alive(pcs)) if args.janus else None

    while loop.time() < deadline and any(pc.connectionState != "connected" for pc in pcs):
        await asyncio.sleep(0.2)

    print("connected", sum(pc.connectionState == "connected" for pc in pcs), flush=True)

    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line or line.strip() == "quit":
            break

    if keeper is not None:
        keeper.cancel()
    await asyncio.gather(*(pc.close() for pc in pcs), return_exceptions=True)
    if args.janus:
        for pc in pcs:
            await loop.run_in_executor(None, pc.janus.destroy)


if __name__ == "__main__":
    asyncio.run(main())
