"""From processBlock to the listener: the MP3 frame's first byte at a
listener's socket, and the first RTP packet leaving for an aiortc peer
(bench/LatencyBench.cpp)."""

import subprocess

from .common import Peers, fmt, json_lines, tail, tool, yes

FIGURES = {"mp3 latency": "mp3_latency", "rtp latency": "rtp_latency"}


def measure(run, results):
    peer = Peers(1)  # connects as soon as the tool's plug-in answers
    try:
        proc = subprocess.run([tool(run.args, "vorna-bench-latency"), "--rtp", "--seconds", "8" if run.quick else "30"],
                              capture_output=True, text=True, timeout=300)
        for r in json_lines(proc.stdout):
            results[FIGURES.get(r["figure"], "rtp_latency")] = r
        for key in FIGURES.values():
            if key not in results:
                results[key + "_error"] = tail(proc.stderr)
    finally:
        peer.close()


# Per figure: its goal for the median, in ms, and what its floor is.
GOALS = {"mp3_latency": ("mp3 latency", 30.0, "framing floor", "blocks"),
         "rtp_latency": ("rtp latency", 12.0, "bare libopus encode + loopback send", "probe blocks")}


def render(results, table):
    for key, (label, limit, floor, what) in GOALS.items():
        goal = f"{limit:.0f} ms median"
        lat = results.get(key)
        if lat:
            table.row(label, f"{lat['samples']} {what}, median / p99",
                      f"{fmt(lat['median_ms'])} / {fmt(lat['p99_ms'])} ms",
                      f"{floor} {fmt(lat['floor_median_ms'])} / {fmt(lat['floor_p99_ms'])} ms",
                      fmt(lat["median_ms"] / lat["floor_median_ms"]) if lat["floor_median_ms"] > 0 else "–",
                      goal, yes(lat["median_ms"] <= limit))
        elif key + "_error" in results:
            table.missing(label, "median / p99", results[key + "_error"], goal)
