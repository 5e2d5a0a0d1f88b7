"""The WebRTC fan-out against Janus: CPU per further peer, the RTP departure
gaps at the most peers and at one, and the peak memory with the most peers."""

import socket as so
import struct
import time

from .common import (PLUGIN_PORT, Peers, fmt, log, measure_window, reset_peak_rss, start_host, status_kb, yes)
from .janus import JANUS_RTP_PORT, JanusServer

PEERS = [1, 5, 20]


def departure_gaps(seconds, exclude_port):
    """Per flow of RTP leaving a socket on this machine (SRTP to a viewer, seen
    on loopback, where the kernel timestamps it as it is sent: loopback shows
    each packet once): the gaps between
    its packets over one window, in ms. RTCP, STUN and DTLS are left out by
    their first bytes, and so is the feed into Janus (exclude_port)."""
    ETH_P_IP = 0x0800
    SO_TIMESTAMPNS = getattr(so, "SO_TIMESTAMPNS", 35)  # Linux's number; Python names it only lately
    s = so.socket(so.AF_PACKET, so.SOCK_DGRAM, so.htons(ETH_P_IP))
    s.setsockopt(so.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    s.setsockopt(so.SOL_SOCKET, so.SO_RCVBUF, 8 << 20)
    s.bind(("lo", ETH_P_IP))
    s.settimeout(0.2)
    flows = {}
    end = time.monotonic() + seconds
    try:
        while time.monotonic() < end:
            try:
                data, anc, _, addr = s.recvmsg(2048, 64)
            except so.timeout:
                continue
            if len(data) < 30 or data[9] != 17:
                continue
            ihl = (data[0] & 15) * 4
            sport, dport = struct.unpack_from("!HH", data, ihl)
            rtp = data[ihl + 8:]
            if dport == exclude_port or len(rtp) < 12 or rtp[0] >> 6 != 2 or 72 <= (rtp[1] & 0x7F) <= 76:
                continue
            stamp = next((struct.unpack("qq", d[:16]) for lvl, kind, d in anc
                          if lvl == so.SOL_SOCKET and kind == SO_TIMESTAMPNS), None)
            t = stamp[0] + stamp[1] * 1e-9 if stamp else time.time()
            flows.setdefault((sport, dport), []).append(t)
    finally:
        s.close()
    gaps = {}
    for key, times in flows.items():
        if len(times) >= seconds * 50:  # a media flow, not a handful of strays
            d = sorted((b - a) * 1000.0 for a, b in zip(times, times[1:]))
            gaps[key] = {"packets": len(times), "p50": d[len(d) // 2], "p99": d[int(len(d) * 0.99)], "max": d[-1]}
    return gaps


def gap_summary(gaps):
    if not gaps:
        return None
    p99 = sorted(g["p99"] for g in gaps.values())
    return {"flows": len(gaps), "p99_median": p99[len(p99) // 2], "p99_worst": p99[-1],
            "max_worst": max(g["max"] for g in gaps.values()),
            "p50_median": sorted(g["p50"] for g in gaps.values())[len(gaps) // 2]}


def measure(run, results):
    """CPU of the plug-in's process with N aiortc peers, less the same process
    with none, beside Janus's process with N aiortc viewers of its streaming
    mountpoint, less Janus with none; alternating in each round. At the most
    peers, the RTP departure gaps of every peer of each, and of the one peer.

    The host plays blocks of 480 frames, one Opus packet's worth at 48 kHz, so
    that the plug-in is handed a packet every 10 ms as Janus is by its feed: in
    blocks of 512 its packets follow the blocks (10.67 ms apart, and two
    together every fifteenth block), whatever the number of peers."""
    args = run.args
    host = start_host(args, run.wav, ["--block", "480"])
    if host is None:
        results["webrtc_error"] = f"VORNA did not open port {PLUGIN_PORT}"
        return
    janus = JanusServer(run.tmp, run.wav)
    try:
        if janus.error:
            results["janus_error"] = janus.error
        subjects = [("vorna", host.proc.pid, None)]
        if not janus.error:
            subjects.append(("janus", janus.proc.pid, janus.url))
        time.sleep(args.warmup)
        baseline = {name: measure_window([pid], args.window)[0] for name, pid, _ in subjects}
        rows = {name: [] for name, _, _ in subjects}
        for n in args.peers:
            per_round = {name: [] for name, _, _ in subjects}
            for r in range(args.rounds):
                order = subjects if r % 2 == 0 else list(reversed(subjects))
                for name, pid, url in order:
                    peers = Peers(n, janus=url)
                    connected = peers.wait_connected()
                    if connected < n:
                        peers.close()
                        results[f"{name}_peers_error" if name == "janus" else "webrtc_error"] = \
                            f"only {connected} of {n} aiortc peers connected"
                        if name == "vorna":
                            return
                        subjects = [s for s in subjects if s[0] != "janus"]
                        continue
                    time.sleep(args.warmup)
                    last = name == "vorna" and n == max(args.peers) and r == args.rounds - 1
                    if last:
                        reset_peak_rss(pid)
                    cpu = measure_window([pid], args.window)[0]
                    if last:
                        results["rss_peers"] = status_kb(pid, "VmHWM")
                        results["rss_peers_count"] = n
                    if n in (1, max(args.peers)) and r == 0:
                        key = f"{name}_gaps" if n == max(args.peers) else f"{name}_gaps_one"
                        try:
                            results[key] = gap_summary(departure_gaps(args.window, JANUS_RTP_PORT))
                        except OSError as e:
                            results["gaps_error"] = f"no packet capture: {e}"
                    peers.close()
                    time.sleep(args.warmup)
                    after = measure_window([pid], args.window)[0]
                    base = (baseline[name] + after) / 2
                    baseline[name] = after
                    per_round[name].append((100.0 * (cpu - base) / n, cpu, base))
                    log(f"webrtc {name} {n} peers: {cpu:.4f} cpu-s/s, baseline {base:.4f}")
            for name, vals in per_round.items():
                if vals:
                    pct, cpu, base = sorted(vals)[len(vals) // 2]
                    rows[name].append({"peers": n, "receiver": "aiortc", "cpu": cpu, "baseline": base,
                                       "per_peer_pct": pct, "rounds": vals})
        results["webrtc"] = rows["vorna"]
        if rows.get("janus"):
            results["janus"] = rows["janus"]
    finally:
        janus.close()
        host.stop()


def further(rows, r):
    """What each peer beyond the first added: the first one alone pays for
    the encoder and the engine's start."""
    first = next((x for x in rows if x["peers"] == 1), None)
    if first is None or r["peers"] <= 1:
        return None
    return (r["per_peer_pct"] * r["peers"] - first["per_peer_pct"]) / (r["peers"] - 1)


def render(results, table):
    render_cpu(results, table)
    render_gaps(results, table)
    if "rss_peers" in results:
        base = results.get("rss_mp3", {}).get("vorna@0", 0) / 1024
        peers = results["rss_peers"] / 1024
        table.row("peak RSS", f"{results['rss_peers_count']} WebRTC peers", f"{peers:.1f} MiB",
                  f"VORNA with no listener {base:.1f} MiB" if base else "–", fmt(peers / base) if base else "–",
                  "none", "–")


def render_cpu(results, table):
    wr = results.get("webrtc")
    if not wr:
        if "webrtc_error" in results:
            table.missing("webrtc per-peer CPU", ", ".join(map(str, PEERS)) + " peers", results["webrtc_error"],
                          "further peer ≤ Janus's")
        return
    janus = {r["peers"]: r for r in results.get("janus", [])}
    jrows = list(janus.values())
    for r in wr:
        j = janus.get(r["peers"])
        f, jf = further(wr, r), (further(jrows, j) if j else None)
        subject = (f"{r['per_peer_pct']:.2f} % of a core per peer" +
                   (f", {f:.2f} % per further peer" if f is not None else "") +
                   f" ({r['cpu']:.4f} CPU s/s in all, 0 peers {r['baseline']:.4f})")
        if j:
            ref = (f"Janus {j['per_peer_pct']:.2f} % per viewer" +
                   (f", {jf:.2f} % per further viewer" if jf is not None else "") +
                   f" ({j['cpu']:.4f} CPU s/s in all, 0 viewers {j['baseline']:.4f})")
        else:
            ref = results.get("janus_error") or results.get("janus_peers_error") or "Janus not measured"
        if f is None:
            goal, met = "≤ 2 % (first peer, encoder included)", yes(r["per_peer_pct"] <= 2.0)
            ratio = fmt(r["per_peer_pct"] / j["per_peer_pct"]) if j and j["per_peer_pct"] > 0 else "–"
        else:
            goal = "further peer ≤ Janus's further viewer"
            met = yes(f <= jf) if jf is not None else "–"
            ratio = fmt(f / jf) if jf is not None and jf > 0 else "–"
        table.row("webrtc per-peer CPU", f"{r['peers']} peers ({r['receiver']})", subject, ref, ratio, goal, met)


def render_gaps(results, table):
    vg, jg = results.get("vorna_gaps"), results.get("janus_gaps")
    if vg:
        ref = (f"Janus: p99 {jg['p99_median']:.2f} ms (worst {jg['p99_worst']:.2f}), max {jg['max_worst']:.1f} ms"
               if jg else results.get("gaps_error", "Janus not measured"))
        table.row("webrtc departure gaps", f"{vg['flows']} peers: RTP gap as sent, p99 median of peers (worst peer), "
                  "longest of any", f"p99 {vg['p99_median']:.2f} ms (worst {vg['p99_worst']:.2f}), "
                  f"max {vg['max_worst']:.1f} ms", ref,
                  fmt(vg["p99_worst"] / jg["p99_worst"]) if jg and jg["p99_worst"] > 0 else "–",
                  "worst peer's p99 ≤ Janus's", yes(vg["p99_worst"] <= jg["p99_worst"]) if jg else "–")
    elif "gaps_error" in results:
        table.missing("webrtc departure gaps", f"{max(PEERS)} peers", results["gaps_error"])
    vg1, jg1 = results.get("vorna_gaps_one"), results.get("janus_gaps_one")
    if vg1:
        ref = (f"Janus: p99 {jg1['p99_median']:.2f} ms, max {jg1['max_worst']:.1f} ms" if jg1 else "Janus not measured")
        table.row("webrtc departure gaps", "1 peer, as above: what more peers add is the difference",
                  f"p99 {vg1['p99_median']:.2f} ms, max {vg1['max_worst']:.1f} ms", ref,
                  fmt(vg1["p99_median"] / jg1["p99_median"]) if jg1 and jg1["p99_median"] > 0 else "–", "–", "–")
