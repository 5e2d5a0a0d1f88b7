#!/usr/bin/python3
"""The /listen page over a lossy network: what a phone on ordinary Wi-Fi hears,
and the mechanism that saves it.

The built bundle runs in the headless host; headless Chromium plays the page
(through the tests' harness). Once it is ON AIR on its final connection, UDP
packets are dropped in both directions by nftables (lossy_net.py), 3 % at
random, for a window of --seconds, three times, each with a fresh page whose
offer the test's proxy edits on its way to the plug-in:

    page   the page as served: its offer carries Chromium's red over Opus
           (RFC 2198) and the page's NACK; the plug-in sends every packet with
           the two before it, and resends what is still asked for
    red    red alone: the offer's NACK taken out
    copies neither: the plug-in sends such a phone each packet twice more,
           30 and 60 ms later, under its own sequence number

What is checked is the mechanism, with wide margins, not the goal figures
(those are benchmarks: scripts/bench, docs/benchmarks.md):
- negotiated: the answers keep red and NACK exactly where the offer had them;
- received: Chromium 156 counts each redundant block of a packet it already
  has in packetsDiscarded (its fecPacketsReceived stays 0, and the inbound
  codec says opus), so with red the discarded blocks outnumber half the
  packets, and without it there are next to none;
- recovered, counted: with red alone, at least half of the lost packets
  (packetsLost) are not concealed, since they were rebuilt from the next
  ones; with copies, few packets are lost at all;
- NACK stays: the page as served still names lost packets, the plug-in
  resends them and few stay lost for good, and the resends play (a resend
  that webrtcbin wrapped in red a second time arrives, but conceals as
  if lost: the page's arm then conceals about as much as the arm without
  recovery);
- concealment in every arm is under a quarter of what the same loss
  conceals without recovery: a lost 10 ms packet conceals at least its 480
  samples, so without recovery the share of samples concealed is at least
  the share of packets the network dropped (3 %, some 30,000 per million;
  18,700-31,600 measured), while a busy machine's starved browser conceals a
  few thousandths at worst.
Each arm's window is measured once; the network's counters say what it
really dropped.

    lossy_listen.py --host build/tools/vorna-host --plugin <VORNA.vst3>

It runs in a network namespace of its own (so as root), like browser_listen.py.
measure_case() is also the benchmark's (bench/listen_bench.py --lossy).
"""

import argparse
import json
import os
import re
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from listen_support import Browser, Host, Proxy, Snapshots, in_private_network, wait_for_port  # noqa: E402
from lossy_net import Loss  # noqa: E402

from peer_support import check, status_fields, summary  # noqa: E402

CASES = {"none": ("none", 0), "random": ("random", 30), "bursts": ("bursts", 30), "eight": ("random", 80),
         "high": ("random", 100)}

ATTEMPTS = 5
# The page's loss line counts the sound made up at playout over its last
# 5-6 s, in 10 ms packets, each part counted whole; the test's own count from
# 8 s before the window on bounds it, give or take a packet at each end.
PAGE_LINE_SLACK = 2
PAGE_LINE_LOOKBACK_S = 8.0
# Over a window that concealed this many packets' worth, the page said so.
PAGE_LINE_MUST_SHOW = 10


def on_air(s):
    return (s["state"] == "ON AIR" and s["media"] == "webrtc" and s["connection"] == "connected"
            and s["packetsReceived"] > 100)


def window_figures(a, b, tail):
    """The figures between snapshots a and b (b's last 5 s from tail)."""
    def delta(key, x=a):
        return b[key] - x[key]
    samples = delta("totalSamplesReceived")
    emitted, emitted_tail = delta("jitterBufferEmittedCount"), delta("jitterBufferEmittedCount", tail)
    return {
        "seconds": round(b["wall"] - a["wall"], 1),
        "concealed_ppm": round(1e6 * delta("concealedSamples") / samples) if samples > 0 else None,
        "concealment_events": delta("concealmentEvents"),
        "buffer_ms": round(1000 * delta("jitterBufferDelay") / emitted, 1) if emitted > 0 else None,
        "buffer_last5s_ms": (round(1000 * delta("jitterBufferDelay", tail) / emitted_tail, 1)
                             if emitted_tail > 0 else None),
        "packets": delta("packetsReceived"), "lost": delta("packetsLost"), "nacks": delta("nackCount"),
        "retransmitted": delta("retransmittedPacketsReceived"), "discarded": delta("packetsDiscarded"),
        "fec": delta("fecPacketsReceived"), "fec_discarded": delta("fecPacketsDiscarded"),
    }


def heard_lost(a, b):
    """The sound made up at playout between snapshots a and b, in 10 ms
    packets of the time they span (silence made up for silence left out)."""
    samples = b["totalSamplesReceived"] - a["totalSamplesReceived"]
    concealed = ((b["concealedSamples"] - b.get("silentConcealedSamples", 0))
                 - (a["concealedSamples"] - a.get("silentConcealedSamples", 0)))
    return concealed / samples * (b["wall"] - a["wall"]) * 100 if samples > 0 else 0.0


def measure_case(browser, proxy_url, snaps, case, seconds, log=print):
    """Plays until on air on the final connection, makes the loss for
    `seconds`, and returns the figures (or {"error": ...})."""
    kind, per_mille = CASES[case]
    b = Browser(browser, proxy_url)
    loss = None
    try:
        first = snaps.wait(on_air, 40)
        if first is None:
            return {"error": "never on air: %s" % (snaps.latest() or {}).get("state")}
        # Past the page's handover to a second connection, if it makes one.
        settled = snaps.wait(lambda x: on_air(x) and x["sinceTap"] >= first["sinceTap"] + 5000, 20)
        if settled is None:
            return {"error": "did not stay on air"}
        loss = Loss(kind, per_mille)
        a = snaps.wait(lambda x: True, 5)
        end = time.monotonic() + seconds
        details, advice = [], []
        while time.monotonic() < end:
            time.sleep(0.5)
            latest = snaps.latest()
            details.append(latest["detail"])
            advice.append(latest.get("advice") or "")
        counts = loss.counts()
        loss.clear()
        loss = None
        last = snaps.latest()
        if a is None or last["peers"] != a["peers"]:
            return {"error": "the page changed connection during the window (%s -> %s)"
                             % (a and a["peers"], last["peers"])}
        tail = next(x for x in snaps.all if x["wall"] >= last["wall"] - 5.0)
        result = window_figures(a, last, tail)
        before = [x for x in snaps.all if x["wall"] <= a["wall"] - PAGE_LINE_LOOKBACK_S and x["peers"] == a["peers"]]
        result["heard_lost"] = heard_lost(before[-1] if before else a, last)
        result["window_heard_lost"] = heard_lost(a, last)
        result.update(case=case, browser=browser, net=counts,
                      net_loss_pct=round(100.0 * counts["dropped"] / counts["seen"], 2) if counts["seen"] else 0,
                      mean_burst=round(counts["dropped"] / counts["bursts"], 2) if counts["bursts"] else None,
                      detail=last["detail"], details=details[-12:], advice=sorted(set(advice)),
                      advice_at_end=last.get("advice") or "",
                      answer=last.get("answerLines"), offer=last.get("offerLines"), sent=last.get("sentLines"),
                      codec=(last.get("codec") or {}).get("mimeType"))
        log(json.dumps(result))
        return result
    finally:
        if loss is not None:
            loss.clear()
        b.close()


def nack_for_opus(lines):
    """Whether every Opus payload type in these SDP lines has a=rtcp-fb:<pt> nack."""
    opus = [m.group(1) for l in lines for m in [re.match(r"a=rtpmap:(\d+) opus/48000/2", l, re.I)] if m]
    return bool(opus) and all(("a=rtcp-fb:%s nack" % pt) in lines for pt in opus)


def red_over_opus(lines):
    """Whether these SDP lines map red over Opus and list it on the media line."""
    red = [m.group(1) for l in lines for m in [re.match(r"a=rtpmap:(\d+) red/48000", l, re.I)] if m]
    media = next((l.split()[3:] for l in lines if l.startswith("m=audio")), [])
    return bool(red) and red[0] in media


def stripped(sdp, red=True, nack=True):
    """The offer as a browser without red (and without NACK) would make it."""
    lines = sdp.split("\r\n")
    red_types = {m.group(1) for l in lines for m in [re.match(r"a=rtpmap:(\d+) red/", l, re.I)] if m} if red else set()
    out = []
    for line in lines:
        m = re.match(r"a=(?:rtpmap|fmtp|rtcp-fb):(\d+) ", line)
        if (m and m.group(1) in red_types) or (nack and re.match(r"a=rtcp-fb:\d+ nack$", line)):
            continue
        if line.startswith("m=audio"):
            words = line.split(" ")
            line = " ".join(words[:3] + [w for w in words[3:] if w not in red_types])
        out.append(line)
    return "\r\n".join(out)


# Each arm: what the test's proxy takes out of the page's offer, and the loss.
# The page as served meets bursts of 2-3: red rebuilds a burst of two from
# the packet after it, and a burst of three needs the resend of its first
# packet, so that arm fails when either mechanism does.
ARMS = {"page": (None, "bursts"), "red": (lambda sdp: stripped(sdp, red=False), "random"),
        "copies": (stripped, "random")}
# Each arm must conceal under this share of what its loss would conceal
# without any recovery (the share of packets dropped: about 30,000 per
# million at 3 %; the arms conceal none on a quiet machine and a few thousand
# at worst on a busy one).
CONCEALMENT_RATIO = 4


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", required=True)
    ap.add_argument("--plugin", required=True)
    ap.add_argument("--seconds", type=float, default=15)
    ap.add_argument("--arms", nargs="*", default=list(ARMS), choices=list(ARMS))
    args = ap.parse_args()

    in_private_network([os.path.abspath(__file__)] + sys.argv[1:])
    host = Host(args.host, args.plugin)
    results = {}
    try:
        if not check(wait_for_port(), "the plug-in serves port 3000"):
            return summary()
        for arm in args.arms:
            # A window is measured on one connection. The page hands over to
            # a fresh one when it finds itself playing far behind, which a
            # busy machine makes it do now and then: that window is measured
            # again, with a fresh page.
            for attempt in (1, 2):
                offer_filter, case = ARMS[arm]
                proxy = Proxy(offer_filter=offer_filter)
                snaps = Snapshots(proxy)
                try:
                    r = measure_case("chromium", proxy.url(), snaps, case, args.seconds)
                    snaps.drain()
                    check(not snaps.errors, "%s: no script error on the page: %s" % (arm, snaps.errors[:3]))
                finally:
                    proxy.close()
                if "error" not in r:
                    break
                print("        %s, window %d: %s" % (arm, attempt, r["error"]))
            results[arm] = r
            if not check("error" not in r, "%s: measured (%s)" % (arm, r.get("error"))):
                continue
            print("        %s: %.2f %% of UDP packets dropped (%d of %d), %d ppm concealed (%d events), "
                  "%d packets, %d lost, %d NACKs, %d discarded, jitter buffer %s ms"
                  % (arm, r["net_loss_pct"], r["net"]["dropped"], r["net"]["seen"], r["concealed_ppm"] or 0,
                     r["concealment_events"], r["packets"], r["lost"], r["nacks"], r["discarded"], r["buffer_ms"]))
    finally:
        host.stop()

    if set(results) != set(ARMS) or any("error" in r for r in results.values()):
        return summary()
    page, red, copies = results["page"], results["red"], results["copies"]
    resent = max([int(status_fields(line).get("webrtc_resent", 0))
                  for line in host.lines if line.startswith("status ")] or [0])

    for arm, r in results.items():
        check(r["net_loss_pct"] >= 2.0, "%s: the network really lost packets (%.2f %% of UDP packets)"
              % (arm, r["net_loss_pct"]))
    check(red["lost"] >= 10, "red: packets went missing on the way to the page (%d)" % red["lost"])

    # Negotiated: red where the offer has it, NACK where it has it, both
    # when it has both, neither when it has neither.
    check(red_over_opus(page["answer"]) and nack_for_opus(page["answer"]),
          "page: the answer keeps red over Opus and NACK on Opus: %s" % page["answer"])
    check(red_over_opus(red["answer"]) and not nack_for_opus(red["answer"]),
          "red: the answer to red without NACK has red alone: %s" % red["answer"])
    check(not red_over_opus(copies["answer"]) and not nack_for_opus(copies["answer"]),
          "copies: the answer to an offer without red or NACK has neither: %s" % copies["answer"])

    # Received: each packet comes again as a redundant block of the next
    # ones; Chromium sets those aside (packetsDiscarded) once it has the
    # packet, and rebuilds the packet from them when it has not.
    for arm in ("page", "red"):
        r = results[arm]
        check(r["discarded"] > r["packets"] / 2, "%s: redundant blocks arrived and were set aside (%d in %d packets)"
              % (arm, r["discarded"], r["packets"]))
    check(copies["discarded"] < copies["packets"] / 20, "copies: no redundant blocks (%d discarded of %d packets)"
          % (copies["discarded"], copies["packets"]))

    # Recovered, counted: with red alone, most lost packets are rebuilt, not
    # concealed; a phone without red gets the copies in place of what fell.
    rebuilt = red["lost"] - red["concealment_events"]
    check(rebuilt >= red["lost"] / 2, "red: packets rebuilt from red: %d of %d lost (%d concealments)"
          % (rebuilt, red["lost"], red["concealment_events"]))

    # Resends stay for what redundancy misses: the page names lost packets,
    # the plug-in sends them again, and few stay lost for good.
    def toward(r):
        # The packets the network's share of drops would have taken from the page.
        return r["net"]["dropped"] * r["packets"] / max(1, r["net"]["seen"])

    toward_page = toward(page)
    check(copies["lost"] < toward(copies) / 4, "copies: the copies came in place of what fell: %d lost for good, of "
          "about %.0f dropped on the way to the page" % (copies["lost"], toward(copies)))
    check(page["nacks"] > 0, "page: the page names lost packets (%d NACKs)" % page["nacks"])
    check(resent > 0, "page: the plug-in resent packets the page asked for (webrtc_resent=%d)" % resent)
    check(page["lost"] < toward_page / 4, "page: packets were sent again: %d lost for good, of about %.0f dropped "
          "on the way to the page" % (page["lost"], toward_page))
    check(red["nacks"] == 0 and copies["nacks"] == 0, "red, copies: no NACK without it in the offer (%d, %d)"
          % (red["nacks"], copies["nacks"]))
    check(page["advice"] == [""], "page: no advice to move at 3 %%: %s" % page["advice"])

    # Far less concealed than without any recovery.
    for arm, r in results.items():
        unrecovered_ppm = r["net_loss_pct"] * 1e4
        check(r["concealed_ppm"] is not None and r["concealed_ppm"] * CONCEALMENT_RATIO < unrecovered_ppm,
              "%s conceals under 1/%d of what its loss conceals without recovery: %s ppm against at least %.0f ppm"
              % (arm, CONCEALMENT_RATIO, r["concealed_ppm"], unrecovered_ppm))

    # The page's loss line counts what the listener missed, after redundancy
    # and resends, not what the network dropped on the way.
    for arm, r in results.items():
        check(re.fullmatch(r"\u2248 \d+ MS BEHIND \u00b7 \d+ LOST", r["detail"]) is not None,
              "%s: the page shows '\u2248 N MS BEHIND \u00b7 N LOST': %r" % (arm, r["detail"]))
        shown = [int(m.group(1)) for d in r["details"] for m in [re.search(r"(\d+) LOST", d)] if m]
        check(max(shown or [0]) <= r["heard_lost"] + PAGE_LINE_SLACK,
              "%s: the page's loss line counts only what was made up at playout: it showed up to %d, the browser "
              "made up %.1f packets' worth (%d dropped on the way)" % (arm, max(shown or [0]), r["heard_lost"],
                                                                       r["net"]["dropped"]))
        if r["window_heard_lost"] >= PAGE_LINE_MUST_SHOW:
            check(any(n > 0 for n in shown), "%s: the page shows the loss heard (%.1f packets' worth): %s"
                  % (arm, r["window_heard_lost"], r["details"][-3:]))
    return summary()


if __name__ == "__main__":
    sys.exit(main())
