#!/usr/bin/python3
"""The latency at the ear: from a click entering the plug-in to the click
coming out of the browser's audio output, end to end, on the listen page as
served.

The headless host plays a click about once a second (vorna-host --clicks: 1 ms
of 3 kHz at the start of a block) and prints, for each, CLOCK_MONOTONIC when
its block was handed to the plug-in. The browser (Chromium or Firefox ESR,
headless, tapped by the tests' harness) plays the page into a PulseAudio
server of this run's own whose only sink is a null sink; the sink renders in
real time, and its monitor is read here in 5 ms fragments. Each fragment's
last sample was rendered the record stream's latency before the read
returned (pa_simple_get_latency), on the same clock. A click is heard where
the monitor first rises above a tenth of full scale after a quiet spell.

What it includes: the streaming thread's pick-up, Opus's 10 ms frame and
look-ahead, the network (loopback here), the browser's jitter buffer and its
decoder, and its audio output's own buffer (as a phone's is). The error of one
reading is a few ms: the record stream's latency is an estimate, and a
decoder may let a little of the click through before its onset.

    bench/ear_bench.py --build build [--browser chromium firefox] [--seconds 20] [--variant NAME]

Run by scripts/bench (`--only ear`), or alone as root (it makes a network
namespace of its own).
"""

import argparse
import ctypes
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "listen"))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
sys.path.insert(0, os.path.join(ROOT, "bench"))
import peer_support  # noqa: E402
from listen_bench import page_filter  # noqa: E402
from listen_support import Browser, Proxy, Snapshots, in_private_network, wait_for_port  # noqa: E402
from lossy_listen import on_air  # noqa: E402

RATE = 48000
FRAGMENT = 240  # samples: 5 ms
THRESHOLD = 3277  # a tenth of full scale
QUIET_S = 0.3


class Pulse:
    """A PulseAudio server of this run's own: one null sink, a socket in a
    temporary directory, nobody else's."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="vorna-pulse-")
        self.socket = os.path.join(self.dir, "native")
        env = dict(os.environ, HOME=self.dir, XDG_RUNTIME_DIR=self.dir, PULSE_RUNTIME_PATH=self.dir,
                   PULSE_STATE_PATH=self.dir)
        self.proc = subprocess.Popen(
            ["pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "--use-pid-file=no", "--disable-shm=yes",
             "--load=module-null-sink sink_name=ear rate=%d channels=2" % RATE,
             "--load=module-native-protocol-unix socket=%s auth-anonymous=1" % self.socket],
            env=env, stdout=subprocess.DEVNULL, stderr=open(os.path.join(self.dir, "log"), "w"))
        for _ in range(100):
            if os.path.exists(self.socket):
                break
            time.sleep(0.05)
        self.env = {"PULSE_SERVER": "unix:" + self.socket}

    def close(self):
        self.proc.terminate()
        self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


class SampleSpec(ctypes.Structure):
    _fields_ = [("format", ctypes.c_int), ("rate", ctypes.c_uint32), ("channels", ctypes.c_uint8)]


class BufferAttr(ctypes.Structure):
    _fields_ = [(name, ctypes.c_uint32) for name in ("maxlength", "tlength", "prebuf", "minreq", "fragsize")]


class Recorder:
    """The null sink's monitor, mono, each fragment stamped with when its last
    sample was rendered (time.monotonic())."""

    def __init__(self, pulse):
        lib = ctypes.CDLL("libpulse-simple.so.0")
        lib.pa_simple_new.restype = ctypes.c_void_p
        lib.pa_simple_read.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.POINTER(ctypes.c_int)]
        lib.pa_simple_get_latency.restype = ctypes.c_uint64
        lib.pa_simple_get_latency.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int)]
        lib.pa_simple_free.argtypes = [ctypes.c_void_p]
        self.lib = lib
        sample_format = SampleSpec(3, RATE, 1)  # 16-bit little-endian (PA_SAMPLE_S16LE), mono
        attr = BufferAttr(0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, FRAGMENT * 2)
        error = ctypes.c_int(0)
        self.handle = lib.pa_simple_new(("unix:" + pulse.socket).encode(), b"vorna-ear", 2, b"ear.monitor",
                                        b"ear", ctypes.byref(sample_format), None, ctypes.byref(attr), ctypes.byref(error))
        if not self.handle:
            raise RuntimeError("cannot record the null sink's monitor (error %d)" % error.value)
        self.chunks = []  # (rendered at, bytes)
        self.running = True
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        buf = ctypes.create_string_buffer(FRAGMENT * 2)
        error = ctypes.c_int(0)
        while self.running:
            if self.lib.pa_simple_read(self.handle, buf, FRAGMENT * 2, ctypes.byref(error)) < 0:
                return
            now = time.monotonic()
            latency = self.lib.pa_simple_get_latency(self.handle, ctypes.byref(error)) / 1e6
            self.chunks.append((now - latency, buf.raw))

    def onsets(self):
        """When each click was heard: time.monotonic() of the first sample
        above the threshold after QUIET_S of quiet."""
        import array
        found, last_loud = [], -1e9
        for end, raw in self.chunks:
            samples = array.array("h", raw)
            n = len(samples)
            for j, v in enumerate(samples):
                if abs(v) >= THRESHOLD:
                    t = end - (n - 1 - j) / RATE
                    if t - last_loud >= QUIET_S:
                        found.append(t)
                    last_loud = t
        return found

    def close(self):
        self.running = False
        self.thread.join(2)
        self.lib.pa_simple_free(self.handle)


def one_run(build, browser, seconds, variant, log):
    pulse = Pulse()
    host = peer_support.Host(os.path.join(build, "tools", "vorna-host"),
                             os.path.join(build, "plugin", "VORNA_artefacts", "RelWithDebInfo", "VST3", "VORNA.vst3"),
                             ["--clicks", "--gain", "0.5"])
    proxy = Proxy(page_filter(variant))
    snaps = Snapshots(proxy)
    b = recorder = None
    try:
        if not wait_for_port():
            raise RuntimeError("the plug-in did not open port 3000")
        recorder = Recorder(pulse)
        b = Browser(browser, proxy.url(), env_extra=pulse.env)
        first = snaps.wait(on_air, 40)
        if first is None:
            raise RuntimeError("never on air")
        if snaps.wait(lambda x: on_air(x) and x["sinceTap"] >= first["sinceTap"] + 5000, 20) is None:
            raise RuntimeError("did not stay on air")
        begin = time.monotonic()
        time.sleep(seconds / 2)
        # What the sound server holds of the browser's stream, and the sink.
        listing = subprocess.run(["pactl", "list", "sink-inputs"], env=dict(os.environ, **pulse.env),
                                 capture_output=True, text=True).stdout
        held = [float(x) for x in re.findall(r"Buffer Latency: ([\d.]+) usec", listing)]
        sink = [float(x) for x in re.findall(r"Sink Latency: ([\d.]+) usec", listing)]
        time.sleep(seconds / 2)
        end = time.monotonic()
        last = snaps.latest()
    finally:
        if b:
            b.close()
        if recorder:
            recorder.close()
        host.stop()
        proxy.close()
        pulse.close()
    clicks = [int(m.group(1)) / 1e9 for line in host.lines for m in [re.match(r"click at_ns=(\d+)", line)] if m]
    clicks = [c for c in clicks if begin <= c <= end - 1.0]
    heard = recorder.onsets()
    latencies = []
    for c in clicks:
        after = [t for t in heard if c < t < c + 0.8]
        if after:
            latencies.append(1000.0 * (after[0] - c))
    m = re.search(r"(\d+) MS BEHIND", last.get("detail", "") if last else "")
    jb = None
    if last and last.get("jitterBufferEmittedCount"):
        jb = 1000.0 * last["jitterBufferDelay"] / last["jitterBufferEmittedCount"]
    result = {"browser": browser, "variant": variant, "clicks": len(clicks), "heard": len(latencies),
              "ear_ms": [round(x, 1) for x in latencies],
              "median_ms": round(statistics.median(latencies), 1) if latencies else None,
              "min_ms": round(min(latencies), 1) if latencies else None,
              "max_ms": round(max(latencies), 1) if latencies else None,
              "page_estimate_ms": int(m.group(1)) if m else None,
              "output_buffer_ms": [round(x / 1000, 1) for x in held], "sink_ms": [round(x / 1000, 1) for x in sink],
              "jitter_buffer_ms": round(jb, 1) if jb is not None else None}
    log(json.dumps(result))
    return result


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--browser", nargs="*", default=["chromium", "firefox"])
    ap.add_argument("--runs", type=int, default=2)
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--variant", default="shipped")
    args = ap.parse_args()
    in_private_network([os.path.abspath(__file__)] + sys.argv[1:])
    log = lambda *a: print(*a, file=sys.stderr, flush=True)  # noqa: E731
    # A real audio output, not Firefox's mock one: the sound server above.
    peer_support.FIREFOX_PREFS["media.cubeb.force_mock_context"] = False
    out = {}
    for browser in args.browser:
        runs = []
        for _ in range(args.runs):
            try:
                runs.append(one_run(args.build, browser, args.seconds, args.variant, log))
            except Exception as e:  # a run that fails is reported, not hidden
                runs.append({"error": str(e)[-300:]})
        out[browser] = runs
    print(json.dumps(out, indent=1))


if __name__ == "__main__":
    main()
