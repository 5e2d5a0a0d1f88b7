#!/usr/bin/python3
"""A note is stamped with the moment of the mix the listener heard, as the
browser really played it out, not as the page reckons it.

The host plays a file whose pitch steps once a second (300 + 100*k Hz in its
second k, 20 s, in a loop), so the pitch coming out of the browser names the
second of the file it is playing, and the moment it steps names the
hundredth. Headless Chromium opens the /listen page as served and plays on
one lane (--lane webrtc, or mp3: GStreamer without its WebRTC elements, so
the page falls back on /stream), out of a PulseAudio server of the test's own
into a null sink, whose monitor is recorded with the time of day of its
samples. NOTE is tapped; the steps heard just before and just after the tap
give the position in the file being heard at that instant, and the host's
printed note (its m:ss.s and position=) and the day's marker list must name
it within 0.25 s, modulo the file's length.

    note_heard.py --host build/tools/vorna-host --plugin <VORNA.vst3> --lane webrtc|mp3

It runs in a network namespace of its own (so as root), as browser_listen.py.
"""

import argparse
import datetime
import math
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import wave

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from listen_support import Host, in_private_network, tap_to_listen, wait_for_port  # noqa: E402
from devtools import DevToolsChromium  # noqa: E402

from peer_support import check, summary, wait_for  # noqa: E402

PAGE = "http://10.77.0.1:3000/listen"
RATE = 48000
SECONDS = 20          # the file's length: its pitch names the second within it
WITHIN_S = 0.25


def pitch_of_second(k):
    return 300 + 100 * k


def write_steps(path):
    """Stereo 16-bit WAV, second k a sine of pitch_of_second(k), phase
    continuous across the steps (a step is then a change of pitch alone, no
    click that would smear the analyser's peak)."""
    frames = bytearray()
    phase = 0.0
    for k in range(SECONDS):
        step = 2 * math.pi * pitch_of_second(k) / RATE
        for _ in range(RATE):
            v = int(0.5 * 32767 * math.sin(phase))
            frames += struct.pack("<hh", v, v)
            phase = (phase + step) % (2 * math.pi)
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(bytes(frames))


class Ear:
    """A PulseAudio server of the test's own whose one sink is a null sink (a
    speaker that plays into nothing, in real time, on the system clock), the
    browser's output, recorded from its monitor as it plays: what a listener
    in front of that speaker would hear, and when."""

    def __init__(self, folder):
        self.socket = os.path.join(folder, "pulse", "native")
        os.makedirs(os.path.dirname(self.socket))
        env = dict(os.environ, HOME=folder, PULSE_RUNTIME_PATH=os.path.dirname(self.socket))
        self.server = subprocess.Popen(
            ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
             "--log-target=file:" + os.path.join(folder, "pulse.log"),
             "-L", "module-native-protocol-unix socket=%s auth-anonymous=1" % self.socket,
             "-L", "module-null-sink sink_name=ear rate=%d" % RATE],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.env = dict(env, PULSE_SERVER="unix:" + self.socket)
        self.recorder = None
        self.chunks = []      # (time.time() when read, samples read by then)
        self.data = bytearray()
        self.lock = threading.Lock()

    def ready(self):
        return subprocess.run(["pactl", "info"], env=self.env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL).returncode == 0

    def wait_ready(self, timeout=10.0):
        return wait_for(self.ready, timeout, 0.1)

    def record(self):
        self.recorder = subprocess.Popen(
            ["parec", "-d", "ear.monitor", "--rate=%d" % RATE, "--channels=1", "--format=s16le", "--raw",
             "--latency-msec=10"], env=self.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            block = self.recorder.stdout.read1(960) if self.recorder else b""
            if not block:
                return
            with self.lock:
                self.data += block
                self.chunks.append((time.time(), len(self.data) // 2))

    def take(self):
        """The recording as (samples, time.time() of sample 0). Each block is
        read at its last sample's time or later (the reader may be late, never
        early), so the least late of them dates the recording."""
        with self.lock:
            data = bytes(self.data[: len(self.data) // 2 * 2])
            chunks = list(self.chunks)
        start = min(t - n / RATE for (t, n) in chunks)
        return np.frombuffer(data, dtype="<i2").astype(np.float64) / 32768.0, start

    def close(self):
        for proc in (self.recorder, self.server):
            if proc is not None and proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(5)
                except subprocess.TimeoutExpired:
                    proc.kill()


WINDOW, HOP = 2048, 240   # 43 ms windows every 5 ms


def pitch_track(samples, start):
    """(time.time() at the window's middle, Hz at its peak, its level in dB)."""
    taper = np.hanning(WINDOW)
    track = []
    for i in range(0, len(samples) - WINDOW, HOP):
        spectrum = np.abs(np.fft.rfft(samples[i:i + WINDOW] * taper))
        best = int(np.argmax(spectrum[1:])) + 1
        a, b, c = (np.log(spectrum[best + d] + 1e-12) for d in (-1, 0, 1))
        shift = 0.5 * (a - c) / (a - 2 * b + c) if (a - 2 * b + c) != 0 else 0.0
        db = 20 * math.log10(2 * spectrum[best] / taper.sum() + 1e-12)
        track.append((start + (i + WINDOW / 2) / RATE, (best + shift) * RATE / WINDOW, db))
    return track


def heard_position(track, tap):
    """The position in the file heard at time.time() tap, from the steps of
    pitch on either side of it: a step from second k-1 to k heard at time t
    says the file was at k then. The last step before the tap and the first
    after it must agree (the sound ran on without a jump between them: a
    page's start-up handover or a gap makes an earlier step disagree, which
    is why only these two are taken). Returns (position or None, the two
    steps' disagreement in s, every step as (time from the tap, offset))."""
    seconds = []
    for (t, hz, db) in track:
        k = round((hz - pitch_of_second(0)) / 100.0)
        clean = abs(hz - pitch_of_second(k)) < 30 and db > -30 and 0 <= k < SECONDS
        seconds.append((t, k if clean else None))
    steps = []
    # A step: three clean windows of k-1, then three clean windows of k.
    for i in range(3, len(seconds) - 2):
        before = [k for (_, k) in seconds[i - 3:i]]
        after = [k for (_, k) in seconds[i:i + 3]]
        if None in before or None in after or len(set(before)) != 1 or len(set(after)) != 1:
            continue
        was, now = before[0], after[0]
        if now != (was + 1) % SECONDS:
            continue
        t_step = (seconds[i - 1][0] + seconds[i][0]) / 2.0
        steps.append((t_step - tap, (now - t_step) % SECONDS))
    earlier = [s for s in steps if s[0] <= 0]
    later = [s for s in steps if s[0] > 0]
    if not earlier or not later:
        return None, None, steps
    a, b = earlier[-1][1], later[0][1]
    disagree = (b - a + SECONDS / 2) % SECONDS - SECONDS / 2
    return (tap + a + disagree / 2) % SECONDS, disagree, steps


def circular_gap(a, b):
    d = (a - b) % SECONDS
    return min(d, SECONDS - d)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", required=True)
    ap.add_argument("--plugin", required=True)
    ap.add_argument("--lane", choices=["webrtc", "mp3"], required=True)
    args = ap.parse_args()
    in_private_network([os.path.abspath(__file__)] + sys.argv[1:])

    home = tempfile.mkdtemp(prefix="vorna-note-heard-")
    steps = os.path.join(home, "steps.wav")
    write_steps(steps)
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"))
    if args.lane == "mp3":
        # A GStreamer that finds no plug-in at all, so webrtcbin cannot be made
        # and the page plays /stream.
        empty = os.path.join(home, "no-gst")
        os.makedirs(empty)
        env.update(GST_PLUGIN_SYSTEM_PATH_1_0=empty, GST_PLUGIN_PATH_1_0=empty,
                   GST_REGISTRY_1_0=os.path.join(empty, "registry.bin"))
    host = Host(args.host, args.plugin, env=env, extra=["--file", steps])
    ear = Ear(home)
    browser = None

    def page(expression):
        result = browser.call("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                                   "awaitPromise": True, "userGesture": True}, page=True)
        return result.get("result", {}).get("value")

    try:
        if not check(wait_for_port(), "the plug-in serves port 3000"):
            return summary()
        if not check(ear.wait_ready(), "the sound server of the test's own runs"):
            return summary()
        ear.record()
        os.environ["PULSE_SERVER"] = ear.env["PULSE_SERVER"]  # the browser plays to it
        browser = DevToolsChromium(PAGE)
        wait_for(lambda: page("document.readyState") == "complete", 10)
        if args.lane == "webrtc":
            plays = ("document.body.dataset.state === 'ON AIR' && "
                     "/MS BEHIND/.test(document.getElementById('detail').textContent)")
        else:
            plays = ("document.body.dataset.state === 'MP3 FALLBACK' && !document.getElementById('player').paused && "
                     "document.getElementById('player').currentTime > 0.5")
        if not check(tap_to_listen(page, plays), "the page plays on the %s lane" % args.lane):
            print("        state:", page("document.body.dataset.state"), page("document.getElementById('detail').textContent"))
            return summary()
        time.sleep(3.5)  # steps heard before the tap, and the page past its start

        # The moment of the tap on the page's clock of the day (the machine's
        # own, as the recording's).
        tap = page("const at = performance.timeOrigin + performance.now(); "
                   "document.getElementById('note-open').click(); at") / 1000.0
        frozen = wait_for(lambda: page("document.getElementById('note-at').dataset.seconds || null"), 5)
        if not check(frozen is not None, "NOTE freezes a position"):
            return summary()
        behind = float(page("document.getElementById('note-at').dataset.behind"))
        time.sleep(2.5)  # steps heard after it
        recording, start = ear.take()

        page("document.getElementById('note-name').value = 'Ann'; document.getElementById('note-text').value = 'here'")
        page("document.getElementById('note-send').click()")
        said = wait_for(lambda: page("document.getElementById('note-result').textContent || null"), 5)
        check(said is not None and said.startswith("SENT"), "the page says SENT (%r)" % said)
        line = wait_for(lambda: next((l for l in list(host.lines) if l.startswith("note ")), None), 5)
        if not check(line is not None, "the host prints the note: %r" % line):
            return summary()
        m = re.search(r" at (\d+):(\d\d\.\d) position=([\d.]+) ", line)
        if not check(m is not None, "the note's line has its m:ss.s and its position: %r" % line):
            return summary()
        printed = float(m.group(3))
        shown = int(m.group(1)) * 60 + float(m.group(2))
        check(abs(shown - printed) <= 0.05 + 1e-9, "its m:ss.s is its position (%s:%s, %.3f)"
              % (m.group(1), m.group(2), printed))

        track = pitch_track(recording, start)
        heard, disagree, steps = heard_position(track, tap)
        loudest = max((db for (_, _, db) in track), default=None)
        if not check(heard is not None, "the pitch was heard stepping before and after the tap (%.1f s recorded, "
                     "at most %s dB, steps %s)" % (len(recording) / RATE, None if loudest is None else round(loudest),
                                                   [round(t, 2) for (t, _) in steps])):
            return summary()
        check(abs(disagree) < 0.1, "the steps just before and after the tap agree on the moment (%+.0f ms)"
              % (disagree * 1000))
        stamp = printed % SECONDS
        gap = circular_gap(stamp, heard)
        print("        heard %.3f s into the file at the tap (%d Hz, its second %d); the note says %.3f (%s:%s), "
              "%+.0f ms; the page's estimate: %.0f ms behind"
              % (heard, pitch_of_second(int(heard)), int(heard), stamp, m.group(1), m.group(2),
                 ((stamp - heard + SECONDS / 2) % SECONDS - SECONDS / 2) * 1000, behind * 1000))
        check(gap <= WITHIN_S, "the note's stamp names the moment heard, within %.2f s (%.3f s off)" % (WITHIN_S, gap))
        check(circular_gap(shown % SECONDS, heard) <= WITHIN_S + 0.05,
              "and so does its m:ss.s (the second whose pitch was heard)")

        day = datetime.date.today().isoformat()
        notes = os.path.join(home, "data", "vorna", "notes", "notes-%s.txt" % day)
        written = open(notes, encoding="utf-8").read() if os.path.isfile(notes) else ""
        same = re.fullmatch(r"\d\d:\d\d:\d\d  %s  Ann: here\n" % re.escape(m.group(1) + ":" + m.group(2)), written)
        check(same is not None, "the notes file holds it at the same m:ss.s: %r" % written)
        markers = os.path.join(home, "data", "vorna", "notes", "markers-%s.csv" % day)
        kept = open(markers, encoding="utf-8").read() if os.path.isfile(markers) else ""
        mk = re.match(r"([\d.]+),Ann,here\n$", kept)
        check(mk is not None and circular_gap(float(mk.group(1)) % SECONDS, heard) <= WITHIN_S,
              "the marker list holds it at that moment: %r" % kept)
    finally:
        if browser is not None:
            browser.close()
        host.stop()
        ear.close()
        shutil.rmtree(home, ignore_errors=True)
    return summary()


if __name__ == "__main__":
    sys.exit(main())
