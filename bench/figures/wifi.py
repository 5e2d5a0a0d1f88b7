"""Listening over a Wi-Fi-like link (bench/wifi_bench.py): random and burst
loss, delay jitter and power-save stalls between the browser in a namespace
of its own and the plug-in; every 30 s window reported on its own."""

import json
import os
import subprocess
import sys

from .common import ROOT, tail, yes

CASES = {"none": "nothing lost", "random": "3 % at random", "bursts": "3 % in bursts of 2–3",
         "eight": "8 % at random", "jitter": "0–20 ms jitter each way, nothing lost",
         "hold": "stalls of 50–150 ms every 2–4 s, held", "drop": "stalls of 50–150 ms every 2–4 s, dropped",
         "wifi": "jitter, 3 % in bursts and held stalls"}
# Concealed samples per million, each window (the goals for the page).
GOALS = {"random": 100, "bursts": 500, "eight": 2000}


def measure(run, results):
    proc = subprocess.run([sys.executable, os.path.join(ROOT, "bench", "wifi_bench.py"), "--build", run.args.build,
                           "--windows", "1" if run.quick else "2", "--seconds", "10" if run.quick else "30"],
                          capture_output=True, text=True, timeout=3600)
    try:
        results["wifi"] = json.loads(proc.stdout)
    except ValueError:
        results["wifi_error"] = tail(proc.stderr)


def window_text(w):
    if "error" in w:
        return w["error"]
    # The page handed over to a new connection: its last seconds only.
    extra = f" (new connection: its last {w['seconds']:.0f} s)" if w.get("connection_changed") else ""
    return (f"{w['concealed_ppm']} ppm in {w['concealment_events']} events, buffer {w['buffer_ms']} ms, "
            f"page {w['page_lost_max']} LOST at most{extra}")


def render(results, table):
    got = results.get("wifi")
    if not got:
        if "wifi_error" in results:
            table.missing("listening over Wi-Fi-like link", "Chromium", results["wifi_error"])
        return
    name = "Chromium" if got["browser"] == "chromium" else "Firefox ESR"
    for case, r in got["cases"].items():
        label = f"{name}, {CASES.get(case, case)}, per {got['seconds']:.0f} s window"
        if "error" in r:
            table.missing("listening over Wi-Fi-like link", label, r["error"])
            continue
        windows = r["windows"]
        link = []
        for w in windows:
            if "net" in w:
                link.append(f"{w['net_loss_pct']} % dropped")
            if "stalls" in w:
                link.append(f"{w['stalls']} stalls" + (f", {w['stall_dropped']} packets dropped"
                                                       if w.get("stall_dropped") else ""))
            if "nacks" in w:
                link.append(f"{w['nacks']} NACKs, {w['fec']} FEC")
        goal = GOALS.get(case)
        met = "–"
        if goal is not None:
            ppm = [w.get("concealed_ppm") for w in windows]
            met = yes(all(p is not None and p <= goal for p in ppm))
        table.row("listening over Wi-Fi-like link", label, "; ".join(window_text(w) for w in windows),
                  "; ".join(link) or "–", "–", f"≤ {goal} ppm each window" if goal else "–", met)
