"""Firefox ESR without redundant audio: the later copies of each packet over
3 % loss both ways, and its jitter buffer from the tap
(bench/firefox_copies_bench.py, into a PulseAudio null sink)."""

import json
import os
import subprocess
import sys

from .common import ROOT, bundle_path, host_path, tail, yes

SCRIPT = os.path.join(ROOT, "bench", "firefox_copies_bench.py")
LOSSES = {"none": "no loss", "random": "3 % at random", "bursts": "3 % in bursts (25 ms windows)"}


def measure(run, results):
    windows = "1" if run.quick else "3"
    proc = subprocess.run([sys.executable, SCRIPT, "--host", host_path(run.args), "--plugin", bundle_path(run.args),
                           "--windows", windows, "--losses", "none", "random", "bursts"],
                          capture_output=True, text=True, timeout=1800)
    try:
        got = json.loads(proc.stdout)
        results["copies"] = next(iter(got["runs"].values()))
    except (ValueError, StopIteration, KeyError):
        results["copies"] = {"error": tail(proc.stderr)}


def render(results, table):
    r = results.get("copies")
    if r is None:
        return
    figure = "firefox copies"
    if "error" in r:
        table.missing(figure, "Firefox ESR, the page at 3 % loss", r["error"], "≤ 1000 ppm each window")
        return
    for kind, name in LOSSES.items():
        ws = [w for w in r.get("windows", []) if w.get("loss") == kind and "error" not in w]
        if not ws:
            continue
        ppm = [w["concealed_ppm"] for w in ws if w["concealed_ppm"] is not None]
        goal = kind == "random"
        met = bool(ppm) and len(ppm) == len(ws) and max(ppm) <= 1000
        table.row(figure, f"Firefox ESR, {name}: ppm concealed per 30 s window",
                  ", ".join(str(p) for p in ppm),
                  "dropped " + ", ".join(f"{w['net_loss_pct']} %" for w in ws) + "; lost for good "
                  + ", ".join(str(w["lost"]) for w in ws) + "; jitter buffer "
                  + ", ".join(f"{w['buffer_ms']} ms" for w in ws), "–",
                  "≤ 1000 ppm each window" if goal else "–", yes(met) if goal else "–")
    settled = r.get("settled_s")
    table.row(figure, "Firefox ESR: jitter buffer from the tap (first seconds), and until it stays < 80 ms",
              " / ".join(f"{ms} ms" for ms in r.get("start_ms", [])),
              f"under 80 ms from {settled} s" if settled is not None else "not under 80 ms within the settling time",
              "–", "≤ 2 s", yes(settled is not None and settled <= 2))
