"""A WebRTC listener built on aiortc, driven line by line over stdin/stdout.

It prints {"offer": sdp}, reads {"answer": sdp}, then receives and decodes the
audio. Commands: "report" prints what arrived so far, "close" hangs up
properly, "vanish" dies without a word.
"""
import asyncio
import json
import math
import os
import sys

from av import AudioFrame
from aiortc import RTCPeerConnection, RTCSessionDescription
from aiortc.codecs import opus


def decode_any_length(self, encoded_frame):
    # aiortc expects 20 ms packets; the plug-in sends 10 ms ones.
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


async def main():
    stats = {"frames": 0, "samples": 0, "sumsq": 0.0, "timestamps": []}
    pc = RTCPeerConnection()
    pc.addTransceiver("audio", direction="recvonly")

    async def consume(track):
        while True:
            try:
                frame = await track.recv()
            except Exception:
                return
            data = memoryview(bytes(frame.planes[0])).cast("h")
            stats["frames"] += 1
            stats["samples"] += len(data)
            stats["sumsq"] += sum(float(v) * v for v in data)
            if len(stats["timestamps"]) < 50:
                stats["timestamps"].append(frame.pts)

    @pc.on("track")
    def on_track(track):
        asyncio.ensure_future(consume(track))

    @pc.on("connectionstatechange")
    def on_state():
        say(event="state", state=pc.connectionState)

    await pc.setLocalDescription(await pc.createOffer())
    say(offer=pc.localDescription.sdp)

    loop = asyncio.get_event_loop()
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            break
        cmd = json.loads(line)
        if "answer" in cmd:
            await pc.setRemoteDescription(RTCSessionDescription(cmd["answer"], "answer"))
            say(event="answered")
        elif cmd.get("cmd") == "report":
            ssrcs = []
            for r in pc.getReceivers():
                ssrcs += [s for s in getattr(r, "_RTCRtpReceiver__active_ssrc", {}).keys()]
            rms = math.sqrt(stats["sumsq"] / stats["samples"]) / 32768.0 if stats["samples"] else 0.0
            say(frames=stats["frames"], rms=rms, ssrcs=ssrcs, timestamps=stats["timestamps"],
                state=pc.connectionState)
        elif cmd.get("cmd") == "close":
            await pc.close()
            say(event="closed")
        elif cmd.get("cmd") == "vanish":
            os._exit(0)


asyncio.run(main())
