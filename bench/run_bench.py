#!/usr/bin/python3
"""Runs every benchmark of VORNA beside its reference and writes docs/benchmarks.md:
the page's prose is docs/benchmarks.template.md, and this fills in the figures.

Run through scripts/bench, which builds everything and starts this in the
private network of scripts/offline-net (the plug-in opens its port, Icecast
and Janus theirs, and WebRTC peers use 10.77.0.1).
The machine may be shared and noisy, so subject and reference always run in the
same session, alternating, and the ratio is what to compare across machines.

Each family of figures is a module of bench/figures/: what it measures, under
the name `--only` takes, and the rows it adds to the table.
"""

import argparse
import json
import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from figures import (close, codec, copies, daw, ear, fanout, keycheck, latency, listen, lossless,  # noqa: E402
                     lossy, process, red, relay, steady, webrtc, whip, wifi)
from figures.common import ROOT, Run, Table, machine_line  # noqa: E402

# What `--only` names, in the order a full run measures them.
FAMILIES = {
    "process": process.measure,
    "key": keycheck.measure,
    "codec": codec.measure,
    "close": close.measure,
    "fanout": fanout.measure,
    "webrtc": webrtc.measure,
    "relay": relay.measure,
    "daw": daw.measure,
    "steady": steady.measure,
    "chromium": steady.measure_chromium,
    "lossless": lossless.measure,
    "latency": latency.measure,
    "listen": listen.measure,
    "lossy": lossy.measure,
    "copies": copies.measure,
    "whip": whip.measure,
    "red": red.measure,
    "wifi": wifi.measure,
    "ear": ear.measure,
}

# The table's rows, family by family, in this order.
RENDERERS = [process.render, codec.render, fanout.render, keycheck.render, latency.render, relay.render,
             daw.render, steady.render, webrtc.render, close.render, lossless.render, listen.render, lossy.render,
             copies.render, whip.render, red.render, wifi.render, ear.render]

TEMPLATE = os.path.join(ROOT, "docs", "benchmarks.template.md")


def table(results):
    """The rows of the table of figures, its header first."""
    t = Table()
    for render_rows in RENDERERS:
        render_rows(results, t)
    return t.lines


def render(results, machine, machine_end):
    """The page: docs/benchmarks.template.md, its {{...}} places filled with the
    machine lines and the table of figures."""
    with open(TEMPLATE, encoding="utf-8") as f:
        template = re.sub(r"\A<!--.*?-->\n", "", f.read(), flags=re.S)
    fills = {"machine": machine, "machine_end": machine_end, "table": "\n".join(table(results))}
    return re.sub(r"\{\{(\w+)\}\}", lambda m: fills[m.group(1)], template)


def options():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--config", default="RelWithDebInfo")
    ap.add_argument("--out", default=os.path.join(ROOT, "docs", "benchmarks.md"))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--window", type=float, default=10.0)
    ap.add_argument("--warmup", type=float, default=3.0)
    ap.add_argument("--listeners", type=int, nargs="*", default=fanout.LISTENERS,
                    help=f"fan-out N (the plug-in admits {fanout.LISTENER_CAP}); N = 0 is always measured")
    ap.add_argument("--peers", type=int, nargs="*", default=webrtc.PEERS)
    ap.add_argument("--only", nargs="*", default=[], choices=list(FAMILIES), metavar="FAMILY",
                    help="measure only these: " + ", ".join(FAMILIES))
    ap.add_argument("--quick", action="store_true", help="short runs, to try the harness")
    ap.add_argument("--keep", action="store_true",
                    help="keep the last run's figures for what this run does not measure (with --only)")
    args = ap.parse_args()
    if args.quick:
        args.rounds, args.window, args.warmup = 1, 3.0, 1.0
    return args


def main():
    args = options()
    machine = machine_line()
    results = {}
    remeasured = ""
    last_run = os.path.join(args.build, "benchmarks.json")
    if args.keep and args.only and os.path.exists(last_run):
        with open(last_run) as f:
            last = json.load(f)
        results = last["results"]
        remeasured = f" Re-measured in a later run ({', '.join(args.only)}): {machine}"
        machine = last["machine"]

    with tempfile.TemporaryDirectory(prefix="vorna-bench-") as tmp:
        run = Run(args, tmp)
        for name, measure in FAMILIES.items():
            if not args.only or name in args.only:
                measure(run, results)

    load = os.getloadavg()
    machine_end = f"Load average at the end {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}." + remeasured
    text = render(results, machine, machine_end)
    os.makedirs(os.path.dirname(args.out), exist_ok=True)
    with open(args.out, "w") as f:
        f.write(text)
    with open(os.path.join(args.build, "benchmarks.json"), "w") as f:
        json.dump({"machine": machine, "results": results}, f, indent=1)
    print(text)


if __name__ == "__main__":
    main()
