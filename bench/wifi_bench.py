#!/usr/bin/python3
"""The listen page over a link like a phone's Wi-Fi (tests/support/lossy_link.py):
the browser in a namespace of its own behind a VDE wire, the headless host
with the built bundle playing a tone per channel. For each case, a fresh
browser plays the page as served until it is on air and settled, then the
case's loss and stalls run for --windows windows of --seconds each, and every
window is reported on its own (none is picked as the best):

    none      a plain wire, nothing lost: the reference
    random    3 % of UDP packets dropped at random, both ways
    bursts    3 % in bursts of 2-3 packets (one 25 ms gap on a port)
    eight     8 % at random
    jitter    nothing lost; every frame held 0-20 ms (uniform), order kept
    hold      nothing lost; the wire stopped for 50-150 ms every 2-4 s
              (frames queue and come at once, as from a dozing phone)
    drop      as hold, but what arrives during a stall is dropped
    wifi      jitter, 3 % in bursts and held stalls together

Per window, from the page's getStats: samples concealed per million and the
concealment events, the jitter-buffer delay per sample, NACKs, RED packets
the browser counted (fecPacketsReceived), packets lost for good, and what
the page's loss line showed; from the link: UDP packets dropped, stalls.

    bench/wifi_bench.py --build build [--cases random bursts] [--windows 2] [--seconds 30]
                        [--browser chromium] [--variant NAME]

Run by scripts/bench (`--only wifi`), or alone as root (it makes a network
namespace of its own). --variant takes listen_bench.py's page variants (the
page as it was with its 70 ms hint: "hint-70").
"""

import argparse
import json
import os
import re
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "listen"))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
sys.path.insert(0, os.path.join(ROOT, "bench"))
from listen_bench import page_filter  # noqa: E402
from listen_support import Browser, Host, Proxy, Snapshots, in_private_network, wait_for_port  # noqa: E402
from lossy_link import PLUGIN_ADDRESS, Phone, PhoneLoss, Stalls  # noqa: E402
from lossy_listen import heard_lost, on_air, window_figures  # noqa: E402

# wire: (delay, jitter) in ms each way; loss: (kind, per mille); stalls: kind.
CASES = {
    "none": {},
    "random": {"loss": ("random", 30)},
    "bursts": {"loss": ("bursts", 30)},
    "eight": {"loss": ("random", 80)},
    "jitter": {"wire": (10, 10)},
    "hold": {"stalls": "hold"},
    "drop": {"stalls": "drop"},
    "wifi": {"wire": (10, 10), "loss": ("bursts", 30), "stalls": "hold"},
}


def net_delta(a, b):
    return {k: b[k] - a[k] for k in a}


def measure_case(browser, case, windows, seconds, variant, log):
    setting = CASES[case]
    phone = Phone(*setting.get("wire", (0, 0)))
    proxy = Proxy(page_filter(variant), address=PLUGIN_ADDRESS)
    snaps = Snapshots(proxy)
    b = loss = stalls = None
    out = {"windows": []}
    try:
        b = Browser(browser, proxy.url(), prefix=phone.prefix())
        first = snaps.wait(on_air, 40)
        if first is None:
            return {"error": "never on air: %s" % (snaps.latest() or {}).get("state")}
        settled = snaps.wait(lambda x: on_air(x) and x["sinceTap"] >= first["sinceTap"] + 5000, 20)
        if settled is None:
            return {"error": "did not stay on air"}
        if "loss" in setting:
            loss = PhoneLoss(setting["loss"][0], setting["loss"][1], phone)
        if "stalls" in setting:
            stalls = Stalls(setting["stalls"], phone)
        for w in range(windows):
            a = snaps.wait(lambda x: True, 5)
            net_a = loss.counts() if loss else None
            stalls_a = len(stalls.stalls) if stalls else 0
            dropped_a = stalls.dropped() if stalls and stalls.kind == "drop" else 0
            end = time.monotonic() + seconds
            shown = []
            while time.monotonic() < end:
                time.sleep(0.5)
                m = re.search(r"(\d+) LOST", snaps.latest()["detail"])
                if m:
                    shown.append(int(m.group(1)))
            last = snaps.latest()
            if a is None:
                out["windows"].append({"error": "no report from the page"})
                continue
            # The page may hand over to a new connection (after a stall grew
            # the buffer past its limit): its counters start afresh, so the
            # window is then measured from the new one's first report.
            changed = last["peers"] != a["peers"]
            if changed:
                a = next(x for x in snaps.all if x["wall"] >= a["wall"] and x["peers"] == last["peers"])
            tail = next(x for x in snaps.all if x["wall"] >= last["wall"] - 5.0 and x["peers"] == last["peers"])
            r = window_figures(a, last, tail)
            r["connection_changed"] = changed
            r.update(heard_lost=round(heard_lost(a, last), 1), page_lost_max=max(shown or [0]),
                     page_lost_sum=sum(shown[::10]), detail=last["detail"], advice=last.get("advice") or "")
            if loss:
                net = net_delta(net_a, loss.counts())
                r.update(net=net, net_loss_pct=round(100.0 * net["dropped"] / net["seen"], 2) if net["seen"] else 0)
            if stalls:
                r.update(stalls=len(stalls.stalls) - stalls_a,
                         stall_ms=[round(ms) for _, ms in stalls.stalls[stalls_a:]],
                         stall_dropped=(stalls.dropped() - dropped_a) if stalls.kind == "drop" else 0)
            r.update(case=case, window=w + 1)
            log(json.dumps(r))
            out["windows"].append(r)
        out["answer"] = snaps.latest().get("answerLines")
        return out
    finally:
        if stalls:
            stalls.close()
        if loss:
            loss.clear()
        if b:
            b.close()
        proxy.close()
        phone.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--browser", default="chromium", choices=["chromium", "firefox"])
    ap.add_argument("--cases", nargs="*", default=list(CASES), choices=list(CASES))
    ap.add_argument("--windows", type=int, default=2)
    ap.add_argument("--seconds", type=float, default=30)
    ap.add_argument("--variant", default="shipped")
    args = ap.parse_args()
    in_private_network([os.path.abspath(__file__)] + sys.argv[1:])
    log = lambda *a: print(*a, file=sys.stderr, flush=True)  # noqa: E731
    host = Host(os.path.join(args.build, "tools", "vorna-host"),
                os.path.join(args.build, "plugin", "VORNA_artefacts", "RelWithDebInfo", "VST3", "VORNA.vst3"))
    result = {"browser": args.browser, "variant": args.variant, "seconds": args.seconds, "cases": {}}
    try:
        if not wait_for_port():
            raise SystemExit("the plug-in did not open port 3000")
        for case in args.cases:
            try:
                result["cases"][case] = measure_case(args.browser, case, args.windows, args.seconds,
                                                     args.variant, log)
            except Exception as e:  # a case that fails is reported, not hidden
                result["cases"][case] = {"error": str(e)[-300:]}
    finally:
        host.stop()
    print(json.dumps(result, indent=1))


if __name__ == "__main__":
    main()
