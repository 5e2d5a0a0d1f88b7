"""Redundant audio (RED) for the page in Chromium: concealment with and
without it at 3 % random loss both ways, and the host's CPU for one peer
with and without it (bench/red_bench.py)."""

import json
import os
import subprocess
import sys

from .common import ROOT, fmt, yes

PLAYERS = {"page": "the page (red and NACK)", "page-no-red": "the page without red (NACK alone)",
           "red-alone": "red alone (no NACK)"}
GOAL_PPM = 100      # at 3 % random loss, each window
GOAL_CPU_PCT = 0.1  # of one core, per peer


def measure(run, results):
    proc = subprocess.run([sys.executable, os.path.join(ROOT, "bench", "red_bench.py"), "--build", run.args.build,
                           "--seconds", "10" if run.quick else "30", "--windows", "1" if run.quick else "2"],
                          capture_output=True, text=True, timeout=2400)
    try:
        results["red"] = json.loads(proc.stdout)
    except ValueError:
        results["red"] = [{"error": proc.stderr.strip()[-200:] or "no result"}]


def render(results, table):
    rows = results.get("red")
    if rows is None:
        return
    if any("error" in r and "player" not in r for r in rows):
        table.missing("redundant audio (red)", "Chromium", rows[0]["error"], f"≤ {GOAL_PPM} ppm")
        return

    def windows(player, case, key):
        return [r[key] for r in rows if r.get("player") == player and r.get("case") == case and key in r]

    for player, name in PLAYERS.items():
        ppm = windows(player, "random", "concealed_ppm")
        if not ppm:
            continue
        base = windows("page-no-red", "random", "concealed_ppm")
        goal = player == "page"
        table.row("redundant audio (red)", f"Chromium, 3 % at random both ways: {name}",
                  ", ".join(f"{p} ppm" for p in ppm) + " concealed",
                  "without red: " + ", ".join(f"{p} ppm" for p in base), "–",
                  f"≤ {GOAL_PPM} ppm each window" if goal else "–",
                  yes(all(p is not None and p <= GOAL_PPM for p in ppm)) if goal else "–")

    # The streaming thread builds, protects and sends every live packet: the
    # extra for red is there. Its scatter between windows is a few tenths.
    with_red, without = windows("page", "none", "streaming_cpu_pct"), windows("page-no-red", "none", "streaming_cpu_pct")
    if with_red and without:
        extra = sum(with_red) / len(with_red) - sum(without) / len(without)
        table.row("redundant audio (red)", "the streaming thread's CPU for one peer, no loss: extra for red",
                  f"{fmt(extra)} % of a core ({', '.join(fmt(c) for c in with_red)} %)",
                  f"without red: {', '.join(fmt(c) for c in without)} %", "–", f"≤ {GOAL_CPU_PCT} % of a core",
                  yes(extra <= GOAL_CPU_PCT))
