#!/usr/bin/python3
"""A note is stamped with the moment of the mix the listener heard, as the
browser really played it out, not as the page reckons it.

The host plays a file whose pitch steps once a second (300 + 100*k Hz in its
second k, 20 s, in a loop), so the pitch coming out of the browser names the
second of the file it is playing, and the moment it steps names the tenth.
Headless Chromium opens the /listen page as served and plays on one lane
(--lane webrtc, or mp3: GStreamer without its WebRTC elements, so the page
falls back on /stream). What the page's <audio> element plays is taken off
where it leaves for the speaker: the element's own output routed through a
Web Audio analyser (the MP3 lane), or the track it plays (WebRTC), polled
every few ms with its time of day. NOTE is tapped; the steps heard around the
tap give the position in the file being heard at that instant, and the
host's printed note (its m:ss.s and position=) and the day's marker list
must name it within 0.25 s, modulo the file's length.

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
import sys
import tempfile
import time
import wave

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from listen_support import Host, in_private_network, wait_for_port  # noqa: E402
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


# Taps what the element plays as it goes out: the MP3 lane's element is routed
# through the analyser on its way to the speaker; a WebRTC element plays its
# track, which the analyser takes too. The analyser's window is its newest
# samples; the tone at its peak, polled, gives (time of day, pitch) pairs.
LISTENER = r"""
(async () => {
  const audio = document.getElementById("player");
  const ctx = new AudioContext();
  await ctx.resume();
  const analyser = ctx.createAnalyser();
  analyser.fftSize = 2048;
  analyser.smoothingTimeConstant = 0;
  // A WebRTC page may move a new connection's track into the stream it plays
  // (its start-up handover): the analyser follows the track being played.
  let tapped = null, source = null;
  const follow = () => {
    const track = audio.srcObject ? audio.srcObject.getAudioTracks()[0] : null;
    if (!track || track === tapped) return;
    if (source) source.disconnect();
    source = ctx.createMediaStreamSource(new MediaStream([track]));
    source.connect(analyser);
    tapped = track;
  };
  if (audio.srcObject) {
    follow();
  } else {
    ctx.createMediaElementSource(audio).connect(analyser);
    analyser.connect(ctx.destination);
  }
  const bins = new Float32Array(analyser.frequencyBinCount);
  const heard = [];
  window.vornaHeard = heard;
  // Heard this long after the analyser has it: half its window (a step shows
  // once most of the window holds the new pitch), then the context's way out.
  window.vornaLag = () => (analyser.fftSize / 2) / ctx.sampleRate + (ctx.baseLatency || 0) + (ctx.outputLatency || 0);
  setInterval(() => {
    follow();
    analyser.getFloatFrequencyData(bins);
    let best = 0;
    for (let i = 1; i < bins.length; ++i) if (bins[i] > bins[best]) best = i;
    // The peak between its neighbours (a parabola through the three).
    const a = bins[best - 1] ?? bins[best], b = bins[best], c = bins[best + 1] ?? bins[best];
    const shift = (a - 2 * b + c) !== 0 ? 0.5 * (a - c) / (a - 2 * b + c) : 0;
    heard.push([performance.now(), (best + shift) * ctx.sampleRate / analyser.fftSize, b]);
  }, 5);
  return ctx.sampleRate;
})()
"""


def heard_position(samples, lag_s, tap_ms):
    """The position in the file heard at tap_ms, from the steps of pitch
    around it: each step from second k-1 to k heard at time t says the file
    was at k then; the steps within a few seconds of the tap agree on one
    offset between the page's clock and the file (both run in real time).
    Returns (position, offsets) or (None, offsets)."""
    seconds = []
    for (t, hz, db) in samples:
        # Silence reads -Infinity dB, which comes over as null.
        k = round((hz - pitch_of_second(0)) / 100.0) if hz is not None and db is not None else None
        clean = k is not None and abs(hz - pitch_of_second(k)) < 30 and db > -60 and 0 <= k < SECONDS
        seconds.append((t, k if clean else None))
    offsets = []
    # A step: three clean polls of k-1, then three clean polls of k.
    for i in range(3, len(seconds) - 2):
        before = [k for (_, k) in seconds[i - 3:i]]
        after = [k for (_, k) in seconds[i:i + 3]]
        if None in before or None in after or len(set(before)) != 1 or len(set(after)) != 1:
            continue
        was, now = before[0], after[0]
        if now != (was + 1) % SECONDS:
            continue
        t_step = (seconds[i - 1][0] + seconds[i][0]) / 2000.0 + lag_s
        if abs(t_step - tap_ms / 1000.0) > 4.0:
            continue
        offsets.append((now - t_step) % SECONDS)
    if not offsets:
        return None, offsets
    # Circular: offsets near 0 and near SECONDS are the same.
    ref = offsets[0]
    unwrapped = sorted(ref + ((o - ref + SECONDS / 2) % SECONDS) - SECONDS / 2 for o in offsets)
    median = unwrapped[len(unwrapped) // 2]
    return (tap_ms / 1000.0 + median) % SECONDS, [u - median for u in unwrapped]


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
    browser = None

    def page(expression):
        result = browser.call("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                                   "awaitPromise": True, "userGesture": True}, page=True)
        return result.get("result", {}).get("value")

    try:
        if not check(wait_for_port(), "the plug-in serves port 3000"):
            return summary()
        browser = DevToolsChromium(PAGE)
        wait_for(lambda: page("document.readyState") == "complete", 10)
        if args.lane == "webrtc":
            plays = ("document.body.dataset.state === 'ON AIR' && "
                     "/MS BEHIND/.test(document.getElementById('detail').textContent)")
        else:
            plays = ("document.body.dataset.state === 'MP3 FALLBACK' && !document.getElementById('player').paused && "
                     "document.getElementById('player').currentTime > 0.5")
        playing = False
        for _ in range(3):
            # Tapped again if it still waits for a tap (the first one can come
            # before the page's script has taken the button).
            if page("document.body.dataset.state") in (None, "", "TAP TO LISTEN"):
                page("document.getElementById('state').click()")
            playing = wait_for(lambda: page(plays), 10)
            if playing:
                break
        if not check(playing, "the page plays on the %s lane" % args.lane):
            print("        state:", page("document.body.dataset.state"), page("document.getElementById('detail').textContent"))
            return summary()
        rate = page(LISTENER)
        check(rate is not None, "the analyser listens to what the element plays (%s Hz)" % rate)
        time.sleep(3.5)  # steps heard before the tap, and the page past its start

        tap_ms = page("window.vornaTap = performance.now(); document.getElementById('note-open').click(); window.vornaTap")
        frozen = wait_for(lambda: page("document.getElementById('note-at').dataset.seconds || null"), 5)
        if not check(frozen is not None, "NOTE freezes a position"):
            return summary()
        behind = float(page("document.getElementById('note-at').dataset.behind"))
        time.sleep(2.5)  # steps heard after it
        samples = page("window.vornaHeard.slice()")
        lag = page("window.vornaLag()")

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

        heard, spread = heard_position(samples, lag, tap_ms)
        if not check(heard is not None, "the pitch was heard stepping around the tap (%d polls)" % len(samples)):
            return summary()
        check(len(spread) >= 4 and max(abs(s) for s in spread) < 0.1,
              "the %d steps heard agree on the moment (spread %s ms)"
              % (len(spread), [round(s * 1000) for s in spread]))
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
        markers = os.path.join(home, "data", "vorna", "notes", "markers-%s.csv" % day)
        kept = open(markers, encoding="utf-8").read() if os.path.isfile(markers) else ""
        mk = re.match(r"([\d.]+),Ann,here\n$", kept)
        check(mk is not None and circular_gap(float(mk.group(1)) % SECONDS, heard) <= WITHIN_S,
              "the marker list holds it at that moment: %r" % kept)
    finally:
        if browser is not None:
            browser.close()
        host.stop()
        shutil.rmtree(home, ignore_errors=True)
    return summary()


if __name__ == "__main__":
    sys.exit(main())
