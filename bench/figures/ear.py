"""The latency at the ear (bench/ear_bench.py): a click from the headless
host to the browser's audio output (a PulseAudio null sink's monitor), on the
listen page as served, in Chromium and Firefox ESR."""

import json
import os
import subprocess
import sys

from .common import ROOT, tail, yes

GOAL_MS = 60


def measure(run, results):
    proc = subprocess.run([sys.executable, os.path.join(ROOT, "bench", "ear_bench.py"), "--build", run.args.build,
                           "--runs", "1" if run.quick else "2", "--seconds", "10" if run.quick else "20"],
                          capture_output=True, text=True, timeout=900)
    try:
        results["ear"] = json.loads(proc.stdout)
    except ValueError:
        results["ear_error"] = tail(proc.stderr)


def spread(values):
    """What the sound server held, read once per stream: "26 ms" or "19–25 ms"."""
    if not values:
        return "–"
    low, high = min(values), max(values)
    return f"{low:.0f} ms" if round(low) == round(high) else f"{low:.0f}–{high:.0f} ms"


def render(results, table):
    got = results.get("ear")
    if not got:
        if "ear_error" in results:
            table.missing("latency at the ear", "Chromium and Firefox ESR", results["ear_error"], f"≤ {GOAL_MS} ms")
        return
    for browser, runs in got.items():
        name = "Chromium" if browser == "chromium" else "Firefox ESR"
        for i, r in enumerate(runs, 1):
            case = f"{name}, no loss, click to its sound out of the browser, run {i}"
            if "error" in r or r.get("median_ms") is None:
                table.missing("latency at the ear", case, r.get("error", "no click heard"),
                              f"≤ {GOAL_MS} ms" if browser == "chromium" else "–")
                continue
            goal = browser == "chromium"
            table.row("latency at the ear", case,
                      f"{r['median_ms']:.0f} ms median of {r['heard']} clicks ({r['min_ms']:.0f}–{r['max_ms']:.0f})",
                      f"page says {r['page_estimate_ms']} ms behind; jitter buffer {r['jitter_buffer_ms']} ms since "
                      f"the start; output buffer {spread(r['output_buffer_ms'])}, sink {spread(r['sink_ms'])}", "–",
                      f"≤ {GOAL_MS} ms" if goal else "–", yes(r["median_ms"] <= GOAL_MS) if goal else "–")
