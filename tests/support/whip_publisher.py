"""A WHIP publisher built on aiortc: a tone on the left and another on the
right, offered by POST to a WHIP endpoint over HTTPS (Bearer token, a CA file
to trust), driven by JSON lines. The rig's own proof that the front, Janus and
the subscribers carry a stereo stream, with no plug-in involved.

Usage: whip_publisher.py URL TOKEN CA_PEM LEFT_HZ RIGHT_HZ
Prints {"posted": status, "location": ...} then connection states; "close"
sends the DELETE and prints its status.
"""
import asyncio
import fractions
import json
import math
import re
import ssl
import sys
import time
import urllib.parse
import urllib.request

import numpy
from av import AudioFrame
from aiortc import MediaStreamTrack, RTCPeerConnection, RTCSessionDescription

URL, TOKEN, CA, LEFT, RIGHT = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4]), float(sys.argv[5])
RATE, FRAME = 48000, 960


class StereoTone(MediaStreamTrack):
    kind = "audio"

    def __init__(self):
        super().__init__()
        self.sent = 0
        self.started = None

    async def recv(self):
        if self.started is None:
            self.started = time.monotonic()
        due = self.started + self.sent / RATE
        await asyncio.sleep(max(0.0, due - time.monotonic()))
        t = (self.sent + numpy.arange(FRAME)) / RATE
        pcm = numpy.empty((FRAME, 2), dtype="<i2")
        pcm[:, 0] = 0.4 * 32767 * numpy.sin(2 * math.pi * LEFT * t)
        pcm[:, 1] = 0.4 * 32767 * numpy.sin(2 * math.pi * RIGHT * t)
        frame = AudioFrame(format="s16", layout="stereo", samples=FRAME)
        frame.planes[0].update(pcm.tobytes())
        frame.pts = self.sent
        frame.sample_rate = RATE
        frame.time_base = fractions.Fraction(1, RATE)
        self.sent += FRAME
        return frame


def say(**kv):
    sys.stdout.write(json.dumps(kv) + "\n")
    sys.stdout.flush()


def stereo(sdp):
    """The offer says its Opus is stereo, as the plug-in's does (aiortc's
    encoder is stereo whatever the SDP says)."""
    m = re.search(r"a=rtpmap:(\d+) opus/48000/2\r\n", sdp)
    if m and ("a=fmtp:%s " % m.group(1)) not in sdp:
        sdp = sdp.replace(m.group(0), m.group(0) + "a=fmtp:%s stereo=1;sprop-stereo=1\r\n" % m.group(1))
    return sdp


def whip(method, url, body=b""):
    context = ssl.create_default_context(cafile=CA)
    req = urllib.request.Request(url, data=body or None, method=method,
                                 headers={"Authorization": "Bearer " + TOKEN, "Content-Type": "application/sdp"})
    try:
        with urllib.request.urlopen(req, context=context, timeout=20) as r:
            return r.status, dict(r.headers), r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), ""


async def main():
    loop = asyncio.get_event_loop()
    pc = RTCPeerConnection()
    pc.addTransceiver(StereoTone(), direction="sendonly")

    @pc.on("connectionstatechange")
    def on_state():
        say(state=pc.connectionState)

    await pc.setLocalDescription(await pc.createOffer())
    status, headers, answer = await loop.run_in_executor(None, whip, "POST", URL, stereo(pc.localDescription.sdp).encode())
    location = headers.get("Location")
    say(posted=status, location=location)
    if status == 201:
        await pc.setRemoteDescription(RTCSessionDescription(answer, "answer"))
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line or json.loads(line).get("cmd") == "close":
            break
    deleted = None
    if location:
        deleted, _, _ = await loop.run_in_executor(None, whip, "DELETE", urllib.parse.urljoin(URL, location))
    await pc.close()
    say(deleted=deleted)


asyncio.run(main())
