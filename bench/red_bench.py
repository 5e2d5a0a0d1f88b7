#!/usr/bin/python3
"""Redundant audio (RED, RFC 2198) for the page in Chromium: what it saves and
what it costs, beside the same page without it, in one run.

For each player (the page as served, with red and NACK; the page with red
taken out of its offer, NACK alone; red alone, the offer's NACK taken out)
and each loss (none, 3 % at random both ways), a fresh page plays one window
of --seconds (tests/listen/lossy_listen.measure_case), --windows times. Each
window gives the concealment (ppm) and the headless host's CPU time over it
(utime + stime of its process, and of its streaming thread alone, which
builds and sends every live packet, over the page's whole life, its start
and settling included, in % of one core), with one peer playing.
The redundancy each packet carries is the build's (RedEncoder's distance):
build with the other distance and run again to compare.

    bench/red_bench.py --build build [--seconds 30] [--windows 3]

Runs in a network namespace of its own (so as root), like the listen tests.
"""

import argparse
import json
import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "listen"))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from listen_support import Host, Proxy, Snapshots, in_private_network, wait_for_port  # noqa: E402
from lossy_listen import measure_case, stripped  # noqa: E402

PLAYERS = {"page": None, "page-no-red": lambda sdp: stripped(sdp, nack=False),
           "red-alone": lambda sdp: stripped(sdp, red=False)}


def cpu_seconds(pid, thread_name=None):
    """utime + stime of the process, or of its threads of that name."""
    paths = ["/proc/%d/stat" % pid]
    if thread_name is not None:
        paths = []
        for task in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/comm" % (pid, task)) as f:
                if f.read().strip() == thread_name:
                    paths.append("/proc/%d/task/%s/stat" % (pid, task))
    total = 0
    for path in paths:
        try:
            with open(path) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total / os.sysconf("SC_CLK_TCK")


# The thread that encodes and sends every live packet to every peer.
STREAMING_THREAD = "VelmarStreamer"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--seconds", type=float, default=30)
    ap.add_argument("--windows", type=int, default=3)
    ap.add_argument("--players", nargs="*", default=list(PLAYERS), choices=list(PLAYERS))
    ap.add_argument("--cases", nargs="*", default=["none", "random"])
    args = ap.parse_args()
    in_private_network([os.path.abspath(__file__)] + sys.argv[1:])

    host = Host(os.path.join(args.build, "tools", "vorna-host"),
                os.path.join(args.build, "plugin", "VORNA_artefacts", "RelWithDebInfo", "VST3", "VORNA.vst3"))
    out = []
    try:
        if not wait_for_port():
            raise RuntimeError("the plug-in did not open port 3000")
        for _ in range(args.windows):
            for case in args.cases:
                for player in args.players:
                    proxy = Proxy(offer_filter=PLAYERS[player])

                    def log(line):
                        print(line, file=sys.stderr, flush=True)

                    try:
                        snaps = Snapshots(proxy)
                        pid = host.proc.pid
                        before, started = cpu_seconds(pid), time.monotonic()
                        streaming = cpu_seconds(pid, STREAMING_THREAD)
                        r = measure_case("chromium", proxy.url(), snaps, case, args.seconds, log)
                        spent, lasted = cpu_seconds(pid) - before, time.monotonic() - started
                        streaming = cpu_seconds(pid, STREAMING_THREAD) - streaming
                    finally:
                        proxy.close()
                    row = {"player": player, "case": case}
                    if "error" in r:
                        row["error"] = r["error"]
                    else:
                        # The whole page's life: its start, the settling and the window.
                        row.update(concealed_ppm=r["concealed_ppm"], events=r["concealment_events"],
                                   lost=r["lost"], nacks=r["nacks"], discarded=r["discarded"],
                                   buffer_ms=r["buffer_ms"], net_loss_pct=r["net_loss_pct"],
                                   host_cpu_pct=round(100 * spent / lasted, 2),
                                   streaming_cpu_pct=round(100 * streaming / lasted, 2), over_s=round(lasted, 1))
                    print(json.dumps(row), file=sys.stderr, flush=True)
                    out.append(row)
    finally:
        host.stop()
    print(json.dumps(out, indent=1))


if __name__ == "__main__":
    main()
