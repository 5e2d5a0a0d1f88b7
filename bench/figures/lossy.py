"""Listening over lossy Wi-Fi: the page, the page without NACK and a WHEP
player with packets dropped by nftables (bench/listen_bench.py --lossy)."""

import json
import os
import subprocess
import sys

from .common import ROOT, yes

PLAYERS = {"page": "the page", "page-no-nack": "the page without NACK",
           "whep": "a WHEP player (the browser's own offer)", "page-no-red": "the page without red"}
# Concealed samples per million, each window, for the page in Chromium.
GOALS_PPM = {"random": 100, "bursts": 500, "eight": 2000}
LOSSES = {"none": "no loss", "random": "3 % at random", "bursts": "3 % in bursts of 2–3", "eight": "8 % at random"}


def measure(run, results):
    proc = subprocess.run([sys.executable, os.path.join(ROOT, "bench", "listen_bench.py"), "--build", run.args.build,
                           "--lossy", "--seconds", "10" if run.quick else "25"],
                          capture_output=True, text=True, timeout=1800)
    try:
        results["lossy"] = json.loads(proc.stdout)
    except ValueError:
        results["lossy"] = {"chromium": {"none": {"page": {"error": proc.stderr.strip()[-200:] or "no result"}}}}


def render(results, table):
    for browser, by_case in (results.get("lossy") or {}).items():
        base = by_case.get("none", {}).get("page", {}).get("buffer_ms")
        for case, by_player in by_case.items():
            for player, r in by_player.items():
                name = (f"{'Chromium' if browser == 'chromium' else 'Firefox ESR'}, {LOSSES[case]}: "
                        f"{PLAYERS[player]}")
                if "error" in r:
                    table.row("listening over lossy Wi-Fi", name, "not measured", r["error"], "–", "–", "–")
                    continue
                goal = player == "page" and browser == "chromium" and case in GOALS_PPM
                met = (goal and r["concealed_ppm"] is not None and r["concealed_ppm"] <= GOALS_PPM[case]
                       and base is not None and r["buffer_ms"] is not None and r["buffer_ms"] <= base + 20)
                table.row("listening over lossy Wi-Fi", name,
                          f"{r['concealed_ppm']} ppm concealed, jitter buffer {r['buffer_ms']} ms",
                          f"{r['net_loss_pct']} % dropped; {r['lost']} lost for good, {r['nacks']} NACKs; "
                          f"loss-free page {base} ms", "–",
                          f"≤ {GOALS_PPM[case]} ppm, buffer ≤ loss-free + 20 ms" if goal else "–",
                          yes(met) if goal else "–")
