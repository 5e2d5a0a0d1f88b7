#!/usr/bin/python3
"""Firefox ESR on the page over 3 % random loss both ways: what the later
copies of each packet (for a peer without redundant audio) buy it, and how its
jitter buffer starts.

One run per bundle given (the shipped one, and for comparison any other
build, e.g. one with the copies turned off): the built bundle in the headless
host, the page in headless Firefox ESR through the tests' harness, playing
into a PulseAudio null sink (a real audio sink, which a phone's browser
feeds; Firefox's own mock device paces its output differently) unless --mock.

Per run:
- the jitter buffer from the tap on, second by second, at no loss, for
  --settle seconds: its first figures and when it stays under 80 ms;
- then --windows windows of 30 s with 3 % of UDP packets dropped both ways
  (nftables, numgen random): concealed samples per million, events, packets
  lost for good, the jitter buffer over the window.
It prints the figures as JSON on stdout (progress on stderr).

    firefox_copies_bench.py --host build/tools/vorna-host --plugin <VORNA.vst3> [--compare OTHER.vst3]

It runs in a network namespace of its own (so as root).
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "listen"))
import peer_support  # noqa: E402
from listen_support import Browser, Host, Proxy, Snapshots, in_private_network, wait_for_port  # noqa: E402
from lossy_listen import on_air, window_figures  # noqa: E402
from lossy_net import Loss  # noqa: E402

SETTLED_MS = 80


def log(*a):
    print("firefox-copies:", *a, file=sys.stderr, flush=True)


class NullSink:
    """A PulseAudio server of this run's own with one null sink, the default."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="vorna-pulse-")
        socket_path = os.path.join(self.dir, "native")
        env = dict(os.environ, HOME=self.dir, XDG_RUNTIME_DIR=self.dir)
        self.proc = subprocess.Popen(
            ["pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "-n",
             "--load=module-null-sink sink_name=ear rate=48000",
             "--load=module-native-protocol-unix socket=%s auth-anonymous=1" % socket_path],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        self.server = "unix:" + socket_path
        end = time.monotonic() + 10
        while time.monotonic() < end:
            if subprocess.run(["pactl", "--server", self.server, "info"], capture_output=True).returncode == 0:
                return
            time.sleep(0.2)
        raise RuntimeError("PulseAudio did not start")

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        shutil.rmtree(self.dir, ignore_errors=True)


def buffer_timeline(snaps):
    """[(seconds since the tap, jitter buffer ms over that second)]."""
    out, last = [], None
    for s in snaps.all:
        if s.get("sinceTap") is None:
            continue
        if last is None or s["sinceTap"] - last["sinceTap"] >= 1000:
            if last is not None:
                emitted = s["jitterBufferEmittedCount"] - last["jitterBufferEmittedCount"]
                if emitted > 0:
                    out.append((round(s["sinceTap"] / 1000.0, 1),
                                round(1000 * (s["jitterBufferDelay"] - last["jitterBufferDelay"]) / emitted, 1)))
            last = s
    return out


def settled_at(timeline):
    """Seconds from the tap after which every second's buffer stays under SETTLED_MS."""
    at = None
    for t, ms in timeline:
        if ms >= SETTLED_MS:
            at = None
        elif at is None:
            at = t
    return at


def run_one(host_path, plugin, settle, windows, kinds=("random",), page_filter=None):
    host = Host(host_path, plugin)
    proxy = Proxy(page_filter=page_filter)
    snaps = Snapshots(proxy)
    browser = None
    try:
        if not wait_for_port():
            return {"error": "the plug-in did not serve port 3000"}
        browser = Browser("firefox", proxy.url())
        if snaps.wait(on_air, 40) is None:
            return {"error": "never on air"}
        snaps.wait(lambda x: (x.get("sinceTap") or 0) >= settle * 1000, settle + 10)
        timeline = buffer_timeline(snaps)
        result = {"start_ms": [ms for _, ms in timeline[:3]], "settled_s": settled_at(timeline),
                  "timeline": timeline, "windows": []}
        log("jitter buffer from the tap:", timeline[:8], "... under %d ms from %s s" % (SETTLED_MS, result["settled_s"]))
        for kind, _ in [(k, w) for k in kinds for w in range(windows)]:
            loss = Loss(kind, 30) if kind != "none" else Loss("none", 0)
            try:
                a = snaps.wait(lambda x: True, 5)
                time.sleep(30)
                b = snaps.latest()
                counts = loss.counts()
            finally:
                loss.clear()
            if a is None or b["peers"] != a["peers"]:
                result["windows"].append({"error": "the page changed connection"})
                continue
            tail = next(x for x in snaps.all if x["wall"] >= b["wall"] - 5.0)
            w = window_figures(a, b, tail)
            w["loss"] = kind
            w["net_loss_pct"] = round(100.0 * counts["dropped"] / counts["seen"], 2) if counts["seen"] else 0
            log("window:", json.dumps(w))
            result["windows"].append(w)
            time.sleep(3)  # the loss-free gap lets the buffer's growth show apart
        result["answer"] = (snaps.latest() or {}).get("answerLines")
        return result
    finally:
        if browser is not None:
            browser.close()
        proxy.close()
        host.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", required=True)
    ap.add_argument("--plugin", required=True)
    ap.add_argument("--compare", nargs="*", default=[], help="other bundles, measured after the shipped one")
    ap.add_argument("--settle", type=float, default=30)
    ap.add_argument("--windows", type=int, default=3)
    ap.add_argument("--losses", nargs="*", default=["random"], choices=["none", "random", "bursts"],
                    help="3 %% of UDP packets dropped each on its own, or in bursts of 2-3 (lossy_net.py)")
    ap.add_argument("--mock", action="store_true", help="Firefox's own mock audio device, no PulseAudio")
    ap.add_argument("--firefox-handover", action="store_true",
                    help="experiment: the page as served, but with its second-connection handover in Firefox too")
    args = ap.parse_args()

    in_private_network([os.path.abspath(__file__)] + sys.argv[1:])
    sink = None
    if not args.mock:
        sink = NullSink()
        os.environ["PULSE_SERVER"] = sink.server
        peer_support.FIREFOX_PREFS["media.cubeb.force_mock_context"] = False
    page_filter = None
    if args.firefox_handover:
        page_filter = lambda page: page.replace("const HANDOVER_MEASURED = ", "const HANDOVER_MEASURED = true || ")
    results = {}
    try:
        for plugin in [args.plugin] + args.compare:
            log("measuring", plugin)
            results[plugin] = run_one(args.host, plugin, args.settle, args.windows, args.losses, page_filter)
    finally:
        if sink is not None:
            sink.close()
    print(json.dumps({"sink": "mock" if args.mock else "pulseaudio", "runs": results}))


if __name__ == "__main__":
    main()
