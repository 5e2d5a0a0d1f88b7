#!/usr/bin/python3
"""Firefox over a lossy network gets back the packets the network dropped.

Firefox's offer for audio carries no redundant format, and Firefox asks for no
packet again (no NACK) even when its offer says it may; so the plug-in sends
each of its packets twice more, 30 and 60 ms later, under the same sequence
number. The receiver's SRTP replay check discards a copy it already has, and
takes the copy of a packet it never got as new.

The page as served plays in headless Firefox ESR (through the tests' harness).
Once it is ON AIR, nftables drops 3 % of the UDP packets both ways, each on its
own, for a window of --seconds. Then:
- neither the offer Firefox sent nor the plug-in's answer names red, and
  Firefox sent no NACK: nothing but the copies can bring a packet back;
- the network really dropped packets, and at least two packets went toward
  the page for each one the page counts (a packet and its copies; without
  them, Firefox's own RTCP and transport feedback add about a fifth);
- the packets Firefox lost for good (its packetsLost: sequence numbers that
  never came, after what came late) stay under a quarter of those the network
  dropped on the way to it. Without the copies every drop is a packet lost
  for good; with them, a packet is lost only when its copies fall too, about
  0.1 % of the drops: for a 12 s window, none lost against about 35 dropped.

Concealment is printed, not judged: a busy machine starves the browser's
output now and then, and that conceals as a lost packet does.

    firefox_copies.py --host build/tools/vorna-host --plugin <VORNA.vst3>

It runs in a network namespace of its own (so as root), like lossy_listen.py.
"""

import argparse
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, HERE)
from listen_support import Host, Proxy, Snapshots, in_private_network, wait_for_port  # noqa: E402
from lossy_listen import measure_case  # noqa: E402
from peer_support import check, summary  # noqa: E402


ATTEMPTS = 2


def transitions(snaps):
    """The page's states in order, each with its connection count, as it went."""
    out = []
    for x in snaps.all:
        step = (x.get("state"), x.get("peers"))
        if not out or out[-1] != step:
            out.append(step)
    return out[-12:]


def names_red(lines):
    return any(re.match(r"a=rtpmap:\d+ red/", l, re.I) for l in lines or [])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", required=True)
    ap.add_argument("--plugin", required=True)
    ap.add_argument("--seconds", type=float, default=12)
    args = ap.parse_args()

    in_private_network([os.path.abspath(__file__)] + sys.argv[1:])
    host = Host(args.host, args.plugin)
    try:
        if not check(wait_for_port(), "the plug-in serves port 3000"):
            return summary()
        # A page that starts over during the window (a starved browser's
        # element that stops advancing does) leaves no window to judge: a
        # fresh page is measured once more.
        for attempt in range(1, ATTEMPTS + 1):
            proxy = Proxy()
            snaps = Snapshots(proxy)
            try:
                r = measure_case("firefox", proxy.url(), snaps, "random", args.seconds, log=lambda line: None)
                snaps.drain()
            finally:
                proxy.close()
            if "error" not in r:
                break
            print("        window %d: %s; the page went through %s" % (attempt, r["error"], transitions(snaps)),
                  flush=True)
    finally:
        host.stop()

    if not check("error" not in r, "firefox played the page through the window (%s)" % r.get("error")):
        return summary()
    toward_page = r["net"]["dropped"] * r["packets"] / max(1, r["net"]["seen"])
    print("        %.2f %% of UDP packets dropped (%d of %d); the page counted %d packets and lost %d for good "
          "(about %.0f dropped on the way to it); %d ppm concealed in %d events; jitter buffer %s ms"
          % (r["net_loss_pct"], r["net"]["dropped"], r["net"]["seen"], r["packets"], r["lost"], toward_page,
             r["concealed_ppm"] or 0, r["concealment_events"], r["buffer_ms"]), flush=True)

    check(r["sent"] and not names_red(r["sent"]), "Firefox's offer names no red: %s" % r["sent"])
    check(r["answer"] and not names_red(r["answer"]), "the answer names no red: %s" % r["answer"])
    check(r["nacks"] == 0, "Firefox asked for no packet again (%d NACKs)" % r["nacks"])
    check(r["net_loss_pct"] >= 2.0, "the network really lost packets (%.2f %% of UDP packets)" % r["net_loss_pct"])
    # Each packet goes twice; what Firefox sends back (RTCP, transport
    # feedback) is a small share on top. Without the copies this is near 1.
    check(r["net"]["seen"] >= 1.7 * r["packets"],
          "at least two packets reached the filter for each the page counted (%d for %d)"
          % (r["net"]["seen"], r["packets"]))
    check(r["lost"] < toward_page / 4,
          "the copies brought dropped packets back: %d lost for good, of about %.0f dropped on the way to the page"
          % (r["lost"], toward_page))
    return summary()


if __name__ == "__main__":
    sys.exit(main())
