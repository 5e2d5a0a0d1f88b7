"""A WebRTC listener built on aiortc, driven line by line over stdin/stdout.

It prints {"offer": sdp}, reads {"answer": sdp}, then receives and decodes the
audio. Commands: "report" prints what arrived so far, "close" hangs up
properly, "vanish" dies without a word; "nackflood" asks again and again for
a whole range of packets, "arrivals" describes the packets' timing of late,
"rtcp" stops or resumes everything RTCP the listener sends while ICE
goes on, "timeline" checks the recent packets' sequence numbers and RTP
timestamps against each other, "reports" lists the sender reports that
came, each beside what had arrived by then, and "red" says what came as
redundant audio (RFC 2198), which aiortc itself does not know.
"""
import asyncio
import collections
import json
import math
import os
import sys
import time

import pylibsrtp

from av import AudioFrame
from aiortc import RTCPeerConnection, RTCSessionDescription
from aiortc.codecs import opus
from aiortc.rtcdtlstransport import RtpRouter
from aiortc.rtcrtpreceiver import RTCRtpReceiver
from aiortc.rtp import RtcpSrPacket

wire = {"seqs": {}, "last_seq": None, "sr": 0, "pt": None, "ssrc": None, "receiver": None,
        "ssrcs": set(), "arrivals": [], "stamps": [], "raw": {}, "raw_ssrcs": set(),
        "octets": 0, "last_stamp": None, "reports": []}
original_rtp = RTCRtpReceiver._handle_rtp_packet
original_rtcp = RTCRtpReceiver._handle_rtcp_packet
original_send_rtcp = RTCRtpReceiver._send_rtcp
rtcp_on = {"on": True}


async def record_rtp(self, packet, arrival_time_ms):
    wire["receiver"] = self
    wire["ssrcs"].add(packet.ssrc)
    wire["arrivals"].append((time.monotonic(), packet.sequence_number))
    del wire["arrivals"][:-5000]
    wire["stamps"].append((packet.sequence_number, packet.timestamp))
    del wire["stamps"][:-5000]
    wire_size = red["sizes"].pop(packet.sequence_number, len(packet.payload))
    if packet.sequence_number not in wire["seqs"]:
        wire["octets"] += wire_size
    wire["last_stamp"] = (time.monotonic(), packet.timestamp)
    wire["seqs"][packet.sequence_number] = wire["seqs"].get(packet.sequence_number, 0) + 1
    wire["last_seq"] = packet.sequence_number
    wire["pt"] = packet.payload_type
    wire["ssrc"] = packet.ssrc
    await original_rtp(self, packet, arrival_time_ms)


async def record_rtcp(self, packet):
    if isinstance(packet, RtcpSrPacket):
        wire["sr"] += 1
        # What the report says beside what had come by then: packets and
        # payload octets (each sequence number once), and the RTP clock where
        # the last packet's timestamp, moved on at 48 kHz, puts it now.
        info = packet.sender_info
        now = time.monotonic()
        at, stamp = wire["last_stamp"] if wire["last_stamp"] else (now, 0)
        wire["reports"].append({
            "ssrc": packet.ssrc, "ntp_unix": (info.ntp_timestamp >> 32) - 2208988800 + (info.ntp_timestamp & 0xffffffff) / 2 ** 32,
            "wall": time.time(), "rtp": info.rtp_timestamp, "packets": info.packet_count, "octets": info.octet_count,
            "received": len(wire["seqs"]), "received_octets": wire["octets"],
            "expected_rtp": (stamp + round((now - at) * 48000)) % (1 << 32)})
    await original_rtcp(self, packet)


async def switchable_send_rtcp(self, packet):
    if rtcp_on["on"]:
        await original_send_rtcp(self, packet)


RTCRtpReceiver._handle_rtp_packet = record_rtp
RTCRtpReceiver._handle_rtcp_packet = record_rtcp
RTCRtpReceiver._send_rtcp = switchable_send_rtcp

# Redundant audio under payload type 63, taken apart before aiortc routes the
# packet (it knows no such type): its newest block goes on as the Opus packet
# it carries, and each earlier block is compared with the packet that came
# that far back in RTP time. "badblocks" counts blocks that are not Opus.
RED_PT, OPUS_PT = 63, 111
red = {"packets": 0, "plain": 0, "blocks": 0, "matched": 0, "mismatched": 0, "badblocks": 0,
       "offsets": set(), "primaries": collections.OrderedDict(), "sizes": {}, "resend": None}
original_route = RtpRouter.route_rtp


def red_blocks(payload):
    """[(payload type, timestamp offset, bytes)], oldest first, the newest last; None if malformed."""
    heads, i = [], 0
    while i < len(payload) and payload[i] & 0x80:
        if i + 4 > len(payload):
            return None
        heads.append((payload[i] & 0x7f, (payload[i + 1] << 6) | (payload[i + 2] >> 2),
                      ((payload[i + 2] & 3) << 8) | payload[i + 3]))
        i += 4
    if i >= len(payload):
        return None
    primary_pt, i = payload[i] & 0x7f, i + 1
    blocks = []
    for pt, offset, length in heads:
        blocks.append((pt, offset, payload[i:i + length]))
        i += length
    if i > len(payload):
        return None
    return blocks + [(primary_pt, 0, payload[i:])]


def route_red(self, packet):
    if packet.payload_type == OPUS_PT:
        red["plain"] += 1
    elif packet.payload_type == RED_PT:
        red["packets"] += 1
        blocks = red_blocks(packet.payload) or [(None, 0, b"")]
        bad = sum(pt != OPUS_PT for pt, _, _ in blocks)
        red["badblocks"] += bad
        for _, offset, data in blocks[:-1]:
            red["blocks"] += 1
            red["offsets"].add(offset)
            earlier = red["primaries"].get((packet.timestamp - offset) % (1 << 32))
            if earlier is not None:
                red["matched" if earlier == data else "mismatched"] += 1
        if lose["lost"] and not lose["dropping"] and packet.sequence_number == lose["seq"]:
            red["resend"] = {"blocks": len(blocks), "badblocks": bad}
        red["sizes"][packet.sequence_number] = len(packet.payload)
        packet.payload = blocks[-1][2]
        packet.payload_type = OPUS_PT
        red["primaries"][packet.timestamp] = packet.payload
        while len(red["primaries"]) > 2000:
            red["primaries"].popitem(last=False)
    return original_route(self, packet)


RtpRouter.route_rtp = route_red

# Loses one chosen packet on the way in, before SRTP has seen it, as a network
# would: every arrival of it (its later copies too) until the test asks for it.
lose = {"seq": None, "lost": False, "dropping": False}
original_unprotect = pylibsrtp.Session.unprotect


def lossy_unprotect(self, packet):
    # What arrives, before SRTP's replay check drops a second copy of a packet.
    if len(packet) >= 12:
        seq = (packet[2] << 8) | packet[3]
        wire["raw"][seq] = wire["raw"].get(seq, 0) + 1
        wire["raw_ssrcs"].add(int.from_bytes(packet[8:12], "big"))
    if lose["seq"] is not None and lose["dropping"] and len(packet) > 4:
        if ((packet[2] << 8) | packet[3]) == lose["seq"]:
            lose["lost"] = True
            raise pylibsrtp.Error("lost on purpose")
    return original_unprotect(self, packet)


pylibsrtp.Session.unprotect = lossy_unprotect


def resends(raw):
    """Arrivals of a sequence number beyond those every packet gets. A phone
    without redundant audio gets each packet more than once as it is sent
    (its later copies), so the count most packets arrived with is what the
    stream itself brings; what comes on top was sent again."""
    if not raw:
        return 0
    live = collections.Counter(raw.values()).most_common(1)[0][0]
    return sum(n - live for n in raw.values() if n > live)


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


def tone_level(samples, hz):
    """The amplitude of one frequency in a block of samples (Goertzel), 0..1."""
    if not samples:
        return 0.0
    k = 2.0 * math.cos(2.0 * math.pi * hz / 48000.0)
    s1 = s2 = 0.0
    for x in samples:
        s1, s2 = x + k * s1 - s2, s1
    power = s1 * s1 + s2 * s2 - k * s1 * s2
    return 2.0 * math.sqrt(max(power, 0.0)) / len(samples) / 32768.0


def say(**kv):
    sys.stdout.write(json.dumps(kv) + "\n")
    sys.stdout.flush()


async def main():
    # With --answer it plays a server that takes a track instead: it reads
    # {"offer": sdp} first and prints {"answer": sdp}; "tones" then says how
    # strong 440 Hz and 880 Hz are in each channel of the last half second.
    answering = "--answer" in sys.argv[1:]
    stats = {"frames": 0, "samples": 0, "sumsq": 0.0, "timestamps": [], "left": [], "right": []}
    pc = RTCPeerConnection()
    if not answering:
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
            if answering:
                stats["left"] = (stats["left"] + list(data[0::2]))[-24000:]
                stats["right"] = (stats["right"] + list(data[1::2]))[-24000:]

    @pc.on("track")
    def on_track(track):
        asyncio.ensure_future(consume(track))

    @pc.on("connectionstatechange")
    def on_state():
        say(event="state", state=pc.connectionState)

    if answering:
        # {"offer": sdp, "keepred": true} answers as a server that carries
        # redundant audio does: red kept beside Opus.
        request = json.loads(sys.stdin.readline())
        await pc.setRemoteDescription(RTCSessionDescription(request["offer"], "offer"))
        await pc.setLocalDescription(await pc.createAnswer())
        answer = pc.localDescription.sdp
        if request.get("keepred"):
            lines = []
            for line in answer.split("\r\n"):
                lines.append(line + (" %d" % RED_PT if line.startswith("m=audio ") else ""))
                if line.startswith("a=rtpmap:%d " % OPUS_PT):
                    lines += ["a=rtpmap:%d red/48000/2" % RED_PT, "a=fmtp:%d %d/%d" % (RED_PT, OPUS_PT, OPUS_PT)]
            answer = "\r\n".join(lines)
        say(answer=answer)
    else:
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
            rms = math.sqrt(stats["sumsq"] / stats["samples"]) / 32768.0 if stats["samples"] else 0.0
            say(frames=stats["frames"], rms=rms, ssrc=wire["ssrc"], pt=wire["pt"], sr=wire["sr"],
                packets=sum(wire["seqs"].values()), last=wire["last_seq"], timestamps=stats["timestamps"],
                state=pc.connectionState)
        elif cmd.get("cmd") == "nack":
            # Lose a packet half a second ahead, then ask for it again.
            seq = (wire["last_seq"] + 50) % 65536
            lose["seq"] = seq
            lose["dropping"] = True
            await asyncio.sleep(1.0)
            before = wire["seqs"].get(seq, 0)
            lose["dropping"] = False
            await wire["receiver"]._send_rtcp_nack(wire["ssrc"], [seq])
            await asyncio.sleep(1.0)
            say(nacked=seq, lost=lose["lost"], before=before, after=wire["seqs"].get(seq, 0))
        elif cmd.get("cmd") == "nackflood":
            # Every request names the newest 512 packets of the track (or of
            # another SSRC, with "ssrc" and that track's "last" sequence number).
            media_ssrc = cmd.get("ssrc", wire["ssrc"])
            rate = cmd.get("rate", 50)
            copies_before = resends(wire["raw"])
            packets_before = sum(wire["raw"].values())
            end = time.monotonic() + cmd.get("seconds", 4)
            sent = 0
            while time.monotonic() < end:
                last = cmd.get("last", wire["last_seq"])
                # In increasing order, as aiortc packs them into ranges.
                await wire["receiver"]._send_rtcp_nack(media_ssrc, sorted((last - i) % 65536 for i in range(512)))
                sent += 1
                await asyncio.sleep(1.0 / rate)
            await asyncio.sleep(0.5)
            # Copies: packets sent again, as they came off the wire.
            say(flooded=sent, copies=resends(wire["raw"]) - copies_before,
                packets=sum(wire["raw"].values()) - packets_before, ssrcs=sorted(wire["raw_ssrcs"]))
        elif cmd.get("cmd") == "arrivals":
            # Over the last "seconds": the longest gap between two packets, and
            # how many sequence numbers never came.
            since = time.monotonic() - cmd.get("seconds", 4)
            recent = [(t, q) for (t, q) in wire["arrivals"] if t >= since]
            times = [t for (t, _) in recent]
            gap = max((b - a for a, b in zip(times, times[1:])), default=0.0)
            # Sequence numbers relative to the first, so that a wrap stays in order.
            rel = {(q - recent[0][1] + 32768) % 65536 - 32768 for (_, q) in recent}
            span = (max(rel) - min(rel) + 1) if rel else 0
            say(window=len(recent), maxgapms=gap * 1000.0, missing=span - len(rel), ssrcs=sorted(wire["raw_ssrcs"]),
                copies=resends(wire["raw"]))
        elif cmd.get("cmd") == "timeline":
            # The last "count" packets as they came, in order of arrival:
            # "gaps" sequence steps other than +1 (a loss, a reordering or a
            # copy), "badstamps" steps whose RTP timestamp did not move on by
            # 480 (10 ms at 48 kHz) per sequence number.
            recent = wire["stamps"][-cmd.get("count", 300):]
            steps = list(zip(recent, recent[1:]))
            gaps = sum((b[0] - a[0]) % 65536 != 1 for a, b in steps)
            bad = sum((b[1] - a[1]) % (1 << 32) != 480 * ((b[0] - a[0]) % 65536) for a, b in steps)
            say(timeline=len(recent), gaps=gaps, badstamps=bad, ssrcs=sorted(wire["ssrcs"]),
                copies=resends(wire["raw"]))
        elif cmd.get("cmd") == "red":
            say(red={k: v for k, v in red.items() if k not in ("primaries", "sizes", "offsets")},
                offsets=sorted(red["offsets"]))
        elif cmd.get("cmd") == "reports":
            say(reports=wire["reports"])
        elif cmd.get("cmd") == "rtcp":
            rtcp_on["on"] = bool(cmd.get("on", True))
            say(rtcp=rtcp_on["on"])
        elif cmd.get("cmd") == "tones":
            left, right = stats["left"], stats["right"]
            say(tones={"left440": tone_level(left, 440), "left880": tone_level(left, 880),
                       "right440": tone_level(right, 440), "right880": tone_level(right, 880)},
                frames=stats["frames"], pt=wire["pt"], ssrc=wire["ssrc"], state=pc.connectionState)
        elif cmd.get("cmd") == "close":
            await pc.close()
            say(event="closed")
        elif cmd.get("cmd") == "vanish":
            os._exit(0)


asyncio.run(main())
