"""Listeners on the SFU: aiortc peer connections that subscribe to the
publisher of a Janus VideoRoom through Janus's HTTP API, driven by JSON lines.

Usage: janus_subscriber.py API ROOM|mountpoint:ID COUNT LEFT_HZ RIGHT_HZ [LAN_WHEP_URL]

It waits for a publisher in the room and subscribes COUNT times (Janus offers,
aiortc answers). Only the first listener's audio is decoded, and analysed as
stereo; the others receive and decrypt, as many phones would, and stop there
(no jitter buffer, no decoder), so as not to load the machine more. With LAN_WHEP_URL, one more peer in this process plays the
plug-in directly by WHEP, so that the same packet's two arrivals, one through
the SFU and one straight from the plug-in, are timed on one clock.
Commands (each answered by a line with "reply": the command):
  report    what the first listener got: packets, seconds since the last one,
            the level of each tone in each channel over the last half second
            (dB against full scale), Janus's offer's Opus fmtp, states
  arrivals  the recent packets of the first listener: [payload hash, arrival
            time.monotonic()] (the same clock as every process on the machine)
  latency   with LAN_WHEP_URL: for each packet both got, how much later it
            came through the SFU than straight from the plug-in (ms)
  close     hangs up properly
"""
import asyncio
import collections
import hashlib
import json
import os
import re
import sys
import time
import urllib.request

import numpy
from av import AudioFrame
from aiortc import RTCPeerConnection, RTCSessionDescription
from aiortc.codecs import opus
from aiortc.rtcrtpreceiver import RTCRtpReceiver

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from janus_rig import JanusSession  # noqa: E402

API, WHERE, COUNT, LEFT, RIGHT = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5])
# A room number (VideoRoom), or mountpoint:ID (a Streaming mountpoint).
MOUNTPOINT = int(WHERE.split(":")[1]) if WHERE.startswith("mountpoint:") else None
ROOM = None if MOUNTPOINT else int(WHERE)
LAN = sys.argv[6] if len(sys.argv) > 6 else None
RATE = 48000

first = {"receiver": None, "packets": 0, "last": None, "arrivals": collections.deque(maxlen=3000)}
lan = {"receiver": None, "arrivals": {}}
original_rtp = RTCRtpReceiver._handle_rtp_packet


async def record_rtp(self, packet, arrival_time_ms):
    now = time.monotonic()
    if self is lan["receiver"]:
        lan["arrivals"].setdefault(hashlib.blake2b(packet.payload, digest_size=8).hexdigest(), now)
        if len(lan["arrivals"]) > 20000:
            lan["arrivals"].pop(next(iter(lan["arrivals"])))
    elif self is first["receiver"]:
        first["packets"] += 1
        first["last"] = now
        first["arrivals"].append((hashlib.blake2b(packet.payload, digest_size=8).hexdigest(), now))
        await original_rtp(self, packet, arrival_time_ms)


RTCRtpReceiver._handle_rtp_packet = record_rtp


def decode_any_length(self, encoded_frame):
    # aiortc expects 20 ms packets; 10 ms ones decode as well.
    pcm = opus.ffi.new("int16_t[]", opus.SAMPLES_PER_FRAME * opus.CHANNELS)
    length = opus.lib.opus_decode(self.decoder, encoded_frame.data, len(encoded_frame.data),
                                  pcm, opus.SAMPLES_PER_FRAME, 0)
    assert length > 0
    frame = AudioFrame(format="s16", layout="stereo", samples=length)
    frame.planes[0].update(bytes(opus.ffi.buffer(pcm, length * opus.CHANNELS * 2)))
    frame.pts = encoded_frame.timestamp
    frame.sample_rate = opus.SAMPLE_RATE
    frame.time_base = opus.TIME_BASE
    return [frame]


opus.OpusDecoder.decode = decode_any_length


def say(**kv):
    sys.stdout.write(json.dumps(kv) + "\n")
    sys.stdout.flush()


def tone_db(samples, hz):
    """The amplitude of the tone at hz in samples (full scale = 0 dB)."""
    if len(samples) < 1000:
        return None
    t = numpy.arange(len(samples)) / RATE
    window = numpy.hanning(len(samples))
    amplitude = 2 * abs(numpy.dot(samples * window, numpy.exp(-2j * numpy.pi * hz * t))) / window.sum()
    return 20 * numpy.log10(max(amplitude, 1e-9))


async def main():
    loop = asyncio.get_event_loop()
    recent = collections.deque(maxlen=RATE // 2)  # (left, right) of the last half second, first listener
    sessions, pcs, offers = [], [], []

    async def consume(track, analysed):
        while True:
            try:
                frame = await track.recv()
            except Exception:
                return
            if analysed:
                data = numpy.frombuffer(bytes(frame.planes[0]), dtype="<i2").reshape(-1, 2) / 32768.0
                recent.extend(map(tuple, data))

    async def subscribe(index):
        plugin = "janus.plugin.streaming" if MOUNTPOINT else "janus.plugin.videoroom"
        session = await loop.run_in_executor(None, JanusSession, API, plugin)
        sessions.append(session)
        if MOUNTPOINT:
            event = await loop.run_in_executor(None, session.message, {"request": "watch", "id": MOUNTPOINT})
        else:
            while True:
                data = await loop.run_in_executor(None, session.request, {"request": "listparticipants", "room": ROOM})
                feeds = [p["id"] for p in data.get("participants", []) if p.get("publisher")]
                if feeds:
                    break
                await asyncio.sleep(0.2)
            event = await loop.run_in_executor(None, session.message,
                                               {"request": "join", "ptype": "subscriber", "room": ROOM,
                                                "streams": [{"feed": feeds[0]}]})
        pc = RTCPeerConnection()
        pcs.append(pc)

        @pc.on("track")
        def on_track(track):
            asyncio.ensure_future(consume(track, index == 0))

        await pc.setRemoteDescription(RTCSessionDescription(event["jsep"]["sdp"], "offer"))
        if index == 0:
            first["receiver"] = pc.getTransceivers()[0].receiver
        offers.append(event["jsep"]["sdp"])
        await pc.setLocalDescription(await pc.createAnswer())
        start = {"request": "start"} if MOUNTPOINT else {"request": "start", "room": ROOM}
        await loop.run_in_executor(None, session.message, start, {"type": "answer", "sdp": pc.localDescription.sdp})

    async def play_lan():
        pc = RTCPeerConnection()
        pcs.append(pc)
        transceiver = pc.addTransceiver("audio", direction="recvonly")
        lan["receiver"] = transceiver.receiver
        await pc.setLocalDescription(await pc.createOffer())

        def post():
            req = urllib.request.Request(LAN, data=pc.localDescription.sdp.encode(), method="POST",
                                         headers={"Content-Type": "application/sdp"})
            with urllib.request.urlopen(req, timeout=10) as r:
                return r.read().decode()
        answer = await loop.run_in_executor(None, post)
        await pc.setRemoteDescription(RTCSessionDescription(answer, "answer"))

    # A few at a time: each subscription is a round of Janus requests and an
    # ICE and DTLS handshake.
    pending = list(range(COUNT))
    while pending:
        batch, pending = pending[:10], pending[10:]
        await asyncio.gather(*(subscribe(i) for i in batch))
    if LAN:
        await play_lan()

    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            break
        cmd = json.loads(line)
        if cmd.get("cmd") == "report":
            pairs = numpy.array(recent) if len(recent) else numpy.zeros((0, 2))
            levels = {}
            for name, hz in (("left", LEFT), ("right", RIGHT)):
                levels[name] = {"atLeft": tone_db(pairs[:, 0], hz), "atRight": tone_db(pairs[:, 1], hz)}
            fmtp = re.findall(r"a=fmtp:\d+ ([^\r\n]*)", offers[0]) if offers else []
            say(reply="report", packets=first["packets"],
                quiet=None if first["last"] is None else time.monotonic() - first["last"],
                levels=levels, fmtp=fmtp, states=[pc.connectionState for pc in pcs], subscribed=len(pcs))
        elif cmd.get("cmd") == "arrivals":
            say(reply="arrivals", arrivals=list(first["arrivals"]))
        elif cmd.get("cmd") == "latency":
            later = [1000.0 * (t - lan["arrivals"][h]) for h, t in first["arrivals"] if h in lan["arrivals"]]
            say(reply="latency", matched=len(later), of=len(first["arrivals"]), later_ms=later)
        elif cmd.get("cmd") == "close":
            for pc in pcs:
                await pc.close()
            for s in sessions:
                await loop.run_in_executor(None, s.close)
            say(reply="close")
            return


asyncio.run(main())
