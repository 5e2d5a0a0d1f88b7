#!/usr/bin/python3
"""Plays 16-bit stereo 48 kHz PCM from standard input as Opus RTP to a UDP port
on loopback: 10 ms packets under payload type 111 at the plug-in's bit rate,
each sent at its own time on the clock, as the plug-in sends them.

    ffmpeg ... -f s16le - | opus_rtp_feed.py PORT

Janus's streaming mountpoint forwards packets as they come, so a feed that
bursts would make Janus look unsteady; this one paces like a live source.
"""
import signal
import sys

import gi

gi.require_version("Gst", "1.0")
from gi.repository import GLib, Gst  # noqa: E402


def main():
    port = int(sys.argv[1])
    Gst.init(None)
    pipeline = Gst.parse_launch(
        "fdsrc fd=0 ! rawaudioparse use-sink-caps=false format=pcm pcm-format=s16le sample-rate=48000 "
        "num-channels=2 ! audioconvert ! opusenc frame-size=10 bitrate=96000 ! rtpopuspay pt=111 ! "
        f"udpsink host=127.0.0.1 port={port} sync=true")
    loop = GLib.MainLoop()
    bus = pipeline.get_bus()
    bus.add_signal_watch()
    bus.connect("message::eos", lambda *a: loop.quit())
    bus.connect("message::error", lambda *a: loop.quit())
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    pipeline.set_state(Gst.State.PLAYING)
    loop.run()
    pipeline.set_state(Gst.State.NULL)


if __name__ == "__main__":
    main()
