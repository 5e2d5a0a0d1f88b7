#!/usr/bin/python3
"""N WebRTC receivers (aiortc) in one process, standing for phones.

    webrtc_peers.py --count N [--url http://127.0.0.1:3000/webrtc/offer] [--timeout S]

Each peer POSTs its offer and applies the answer; the audio is received and
decrypted but not decoded, so that the receivers cost the shared machine little.
Prints "connected K" once every peer is connected (or at the time-out), then
waits for "quit" on standard input.
"""
import argparse
import asyncio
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


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--count", type=int, default=1)
    ap.add_argument("--url", default="http://127.0.0.1:3000/webrtc/offer")
    ap.add_argument("--timeout", type=float, default=60.0)
    args = ap.parse_args()

    loop = asyncio.get_event_loop()
    deadline = loop.time() + args.timeout
    pcs = []
    for _ in range(args.count):  # the plug-in answers one offer at a time
        pcs.append(await connect_one(args.url, 10.0, deadline))

    while loop.time() < deadline and any(pc.connectionState != "connected" for pc in pcs):
        await asyncio.sleep(0.2)

    print("connected", sum(pc.connectionState == "connected" for pc in pcs), flush=True)

    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line or line.strip() == "quit":
            break

    await asyncio.gather(*(pc.close() for pc in pcs), return_exceptions=True)


if __name__ == "__main__":
    asyncio.run(main())
