#!/usr/bin/python3
"""How soon a packet that a listener asks for again comes back.

The headless host plays a tone through the built bundle; an aiortc listener
connects over /webrtc/offer, and once audio flows it loses one packet in
every five on purpose (before SRTP sees it, as a network would; SRTP would
refuse a second copy of a packet it has seen), asks for it with a NACK as soon
as the next packet is in, as browsers do, and times the NACK's departure to
the resent packet's arrival. That span holds
the whole way round on loopback: the listener's SRTCP, the plug-in's receive
path down to its store, the packet's turn on the sending thread, and the
listener's SRTP. It is thus an upper bound of NACK-to-wire inside the plug-in.
For scale, the same listener's interval between ordinary packets is printed.

    scripts/offline-net /usr/bin/python3 bench/nack_latency.py --build build [--count 200]
"""

import argparse
import asyncio
import json
import os
import statistics
import sys
import time
import urllib.request

import pylibsrtp

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from peer_support import Host, PLUGIN_PORT, require_test_network, wait_for_port  # noqa: E402

from aiortc import RTCPeerConnection, RTCSessionDescription  # noqa: E402
from aiortc.codecs import opus  # noqa: E402
from aiortc.rtcrtpreceiver import RTCRtpReceiver  # noqa: E402

# Only the packets' timing matters here, and aiortc's decoder takes only 20 ms
# packets where the plug-in sends 10 ms ones.
opus.OpusDecoder.decode = lambda self, encoded_frame: []

seen = {"receiver": None, "ssrc": None, "last": None, "arrivals": {}, "waiting": {}, "gaps": []}
original_rtp = RTCRtpReceiver._handle_rtp_packet


async def record_rtp(self, packet, arrival_time_ms):
    now = time.monotonic()
    seq = packet.sequence_number
    seen["receiver"], seen["ssrc"] = self, packet.ssrc
    if seq in seen["waiting"]:
        seen["waiting"].pop(seq).set_result(now)
    elif seq not in seen["arrivals"]:
        if seen["last"] is not None and seq == (seen["last"] + 1) % 65536:
            seen["gaps"].append(now - seen["arrivals"][seen["last"]])
        seen["arrivals"][seq] = now
        seen["last"] = seq
    await original_rtp(self, packet, arrival_time_ms)


RTCRtpReceiver._handle_rtp_packet = record_rtp

lose = {"seq": None}
original_unprotect = pylibsrtp.Session.unprotect


def lossy_unprotect(self, packet):
    if lose["seq"] is not None and len(packet) > 4 and ((packet[2] << 8) | packet[3]) == lose["seq"]:
        lose["seq"] = None
        raise pylibsrtp.Error("lost on purpose")
    return original_unprotect(self, packet)


pylibsrtp.Session.unprotect = lossy_unprotect


async def run(count):
    pc = RTCPeerConnection()
    pc.addTransceiver("audio", direction="recvonly")

    @pc.on("track")
    def on_track(track):
        async def drain():
            while True:
                await track.recv()
        asyncio.ensure_future(drain())

    await pc.setLocalDescription(await pc.createOffer())
    request = urllib.request.Request("http://127.0.0.1:%d/webrtc/offer" % PLUGIN_PORT,
                                     data=pc.localDescription.sdp.encode(),
                                     headers={"Content-Type": "application/sdp"})
    answer = await asyncio.get_event_loop().run_in_executor(None, lambda: urllib.request.urlopen(request, timeout=10).read())
    await pc.setRemoteDescription(RTCSessionDescription(answer.decode(), "answer"))
    for _ in range(100):
        if len(seen["arrivals"]) > 100:
            break
        await asyncio.sleep(0.1)
    if len(seen["arrivals"]) <= 100:
        raise RuntimeError("no audio arrived")

    spans, missing = [], 0
    for _ in range(count):
        seq = (seen["last"] + 2) % 65536
        arrived = asyncio.get_event_loop().create_future()
        seen["waiting"][seq] = arrived
        lose["seq"] = seq
        while not 0 < (seen["last"] - seq) % 65536 < 1000 and not arrived.done():
            await asyncio.sleep(0.001)
        if arrived.done():  # not lost after all
            continue
        sent = time.monotonic()
        await seen["receiver"]._send_rtcp_nack(seen["ssrc"], [seq])
        try:
            spans.append(await asyncio.wait_for(arrived, 0.5) - sent)
        except asyncio.TimeoutError:
            seen["waiting"].pop(seq, None)
            missing += 1
        await asyncio.sleep(0.05)
    await pc.close()
    spans.sort()
    gaps = sorted(seen["gaps"])
    ms = lambda v: round(1000 * v, 2)  # noqa: E731
    return {"nacks": count, "answered": len(spans), "unanswered": missing,
            "median_ms": ms(statistics.median(spans)), "p95_ms": ms(spans[int(0.95 * (len(spans) - 1))]),
            "max_ms": ms(spans[-1]), "packet_interval_median_ms": ms(statistics.median(gaps)),
            "packet_interval_p95_ms": ms(gaps[int(0.95 * (len(gaps) - 1))])}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--count", type=int, default=200)
    args = ap.parse_args()
    require_test_network()
    host = Host(os.path.join(args.build, "tools", "vorna-host"),
                os.path.join(args.build, "plugin", "VORNA_artefacts", "RelWithDebInfo", "VST3", "VORNA.vst3"),
                ["--tone", "440", "--gain", "0.5"])
    try:
        if not wait_for_port():
            raise SystemExit("the plug-in did not open port 3000")
        print(json.dumps(asyncio.run(run(args.count))))
    finally:
        host.stop()


if __name__ == "__main__":
    main()
