"""Publishing by WHIP to a real SFU (the tests' Janus rig,
tests/support/janus_rig.py: Janus's VideoRoom behind a WHIP front over HTTPS):
the start of the engine to on air, the plug-in's CPU with 1, 20 and 100
subscribers on Janus, back on air after Janus returns, and the latency the SFU
path adds over a LAN peer (the same packet timed on one clock as it arrives
both ways)."""

import os
import statistics
import sys
import tempfile
import time

from .common import PLUGIN_PORT, ROOT, Host, bundle_path, fmt, host_path, log, measure_window, wait_for, wait_for_port

sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
import janus_rig  # noqa: E402

TOKEN = "bench-whip-token-5d2c9e"
SUBSCRIBERS = [1, 20, 100]


class Setup:
    """A CA, Janus and the front for one family's run, and a relay.conf for them."""

    def __init__(self, tmp):
        self.tmp = tempfile.mkdtemp(dir=tmp, prefix="whip-")
        self.ca = janus_rig.TestCa(self.tmp)
        self.janus = janus_rig.Janus(self.tmp)
        self.front = janus_rig.WhipFront(self.janus, self.ca, TOKEN)
        self.home = os.path.join(self.tmp, "home")
        os.makedirs(os.path.join(self.home, "vorna"))
        rc = os.path.join(self.home, "vorna", "relay.conf")
        with open(rc, "w") as f:
            f.write(f"whip_url = {self.front.url}\nwhip_token = {TOKEN}\nwhip_ca = {self.ca.ca_cert}\n")
        os.chmod(rc, 0o600)

    def host(self, run, whip=True):
        env = dict(os.environ, XDG_CONFIG_HOME=self.home if whip else os.path.join(self.tmp, "nothing"))
        return Host(host_path(run.args), bundle_path(run.args), ["--file", run.wav, "--status-ms", "50"], env=env)

    def close(self):
        self.front.close()
        self.janus.close()


def whip_state(host):
    s = host.latest_status()
    return s.get("whip_state") if s else None


def on_air_at(host, after, timeout):
    """time.monotonic() of the first status line on air printed after after, or None."""
    s = host.wait_status(after, timeout, lambda s: s.get("whip_state") == "on_air")
    if s is None:
        return None
    with host.lock:
        return next(t for (t, f) in host.statuses if f is s)


def measure(run, results):
    try:
        setup = Setup(run.tmp)
    except Exception as e:  # Janus missing or not starting: the rows say so
        results["whip_error"] = str(e)[:200]
        return
    try:
        startup(run, setup, results)
        cpu(run, setup, results)
        comeback(run, setup, results)
        latency(run, setup, results)
    finally:
        setup.close()


def startup(run, setup, results):
    """From the engine's start (the host's first status line: its blocks are
    being processed, so prepareToPlay has started the engine) to its port 3000
    answering and to its first status line on air through Janus."""
    port, air = [], []
    for _ in range(1 if run.quick else run.args.rounds + 2):
        started = time.monotonic()
        host = setup.host(run)
        try:
            first = host.wait_status(started, 20)
            if first is None:
                results["whip_start_error"] = "no status line"
                return
            with host.lock:
                engine = host.statuses[0][0]
            if not wait_for_port(PLUGIN_PORT, 20):
                results["whip_start_error"] = "the port did not open"
                return
            port.append(time.monotonic() - engine)
            at = on_air_at(host, started, 20)
            if at is None:
                results["whip_start_error"] = f"not on air: {host.latest_status()}"
                return
            air.append(at - engine)
        finally:
            host.stop()
        time.sleep(1)
    results["whip_start"] = {"on_air_s": statistics.median(air), "worst_s": max(air),
                             "port_s": statistics.median(port), "rounds": len(air)}
    log("whip start", results["whip_start"])


def cpu(run, setup, results):
    """One host on air; 1, 20 and 100 subscribers on Janus in turn (the order
    alternating by round), the host's whole-process CPU over a window each;
    then the same host without relay.conf."""
    args = run.args
    samples = {n: [] for n in SUBSCRIBERS}
    host = setup.host(run)
    try:
        if on_air_at(host, 0, 20) is None:
            results["whip_cpu_error"] = f"not on air: {host.latest_status()}"
            return
        for r in range(args.rounds):
            for n in (SUBSCRIBERS if r % 2 == 0 else list(reversed(SUBSCRIBERS))):
                sub = janus_rig.Subscriber(setup.janus, count=n)
                try:
                    ready = sub.wait(lambda rep: rep["subscribed"] == n and all(s == "connected" for s in rep["states"]),
                                     60)
                    if ready["subscribed"] != n:
                        results["whip_cpu_error"] = f"{ready['subscribed']} of {n} subscribers connected"
                        return
                    time.sleep(args.warmup)
                    samples[n].append(measure_window([host.proc.pid], args.window)[0])
                    log(f"whip cpu {n} subscribers: {samples[n][-1]:.4f} CPU s/s")
                finally:
                    sub.close()
    finally:
        host.stop()
    time.sleep(1)
    off = []
    host = setup.host(run, whip=False)
    try:
        if wait_for_port(PLUGIN_PORT, 20):
            time.sleep(args.warmup)
            for _ in range(args.rounds):
                off.append(measure_window([host.proc.pid], args.window)[0])
    finally:
        host.stop()
    med = {n: statistics.median(v) for n, v in samples.items()}
    results["whip_cpu"] = {"cpu": {str(n): med[n] for n in SUBSCRIBERS},
                           "spread_pct": 100 * (max(med.values()) - min(med.values())),
                           # The machine's own noise: windows with the same subscribers.
                           "noise_pct": 100 * max(max(v) - min(v) for v in samples.values()),
                           "off": statistics.median(off) if off else None, "rounds": args.rounds}
    log("whip cpu", results["whip_cpu"])


def comeback(run, setup, results):
    """Janus killed, 5 s away, started again: how long after its return the
    host is on air again (and how long it took to notice that Janus went)."""
    back, noticed, janus_start = [], [], []
    host = setup.host(run)
    try:
        if on_air_at(host, 0, 20) is None:
            results["whip_back_error"] = f"not on air: {host.latest_status()}"
            return
        for _ in range(1 if run.quick else run.args.rounds):
            killed = time.monotonic()
            setup.janus.stop()
            setup.front.forget()
            gone = host.wait_status(killed, 20, lambda s: s.get("whip_state") != "on_air")
            if gone is None:
                results["whip_back_error"] = "the host never noticed that Janus went"
                return
            noticed.append(time.monotonic() - killed)
            time.sleep(max(0.0, 5 - (time.monotonic() - killed)))
            t0 = time.monotonic()
            setup.janus.start()
            returned = time.monotonic()
            janus_start.append(returned - t0)
            at = on_air_at(host, returned, 60)
            if at is None:
                results["whip_back_error"] = f"not back on air in 60 s: {host.latest_status()}"
                return
            back.append(at - returned)
            time.sleep(2)
    finally:
        host.stop()
    results["whip_back"] = {"back_s": statistics.median(back), "worst_s": max(back),
                            "noticed_s": statistics.median(noticed), "janus_start_s": statistics.median(janus_start),
                            "rounds": len(back)}
    log("whip back", results["whip_back"])


def latency(run, setup, results):
    """One subscriber on Janus and one LAN WHEP peer on the plug-in, in one
    process: for each packet both got, how much later it came through Janus."""
    host = setup.host(run)
    try:
        if on_air_at(host, 0, 20) is None:
            results["whip_latency_error"] = f"not on air: {host.latest_status()}"
            return
        sub = janus_rig.Subscriber(setup.janus, lan_whep=f"http://127.0.0.1:{PLUGIN_PORT}/whep")
        try:
            wait_for(lambda: sub.ask(cmd="latency")["matched"] > 100, 20, 0.5)
            time.sleep(run.args.window)
            got = sub.ask(cmd="latency")
        finally:
            sub.close()
    finally:
        host.stop()
    later = sorted(got["later_ms"])
    if len(later) < 100:
        results["whip_latency_error"] = f"only {len(later)} packets came both ways"
        return
    results["whip_latency"] = {"median_ms": statistics.median(later), "p95_ms": later[int(0.95 * len(later))],
                               "packets": len(later)}
    log("whip latency", results["whip_latency"])


def render(results, table):
    if "whip_error" in results:
        table.missing("whip", "publishing to Janus by WHIP", results["whip_error"], "–")
        return
    s = results.get("whip_start")
    if s:
        table.row("whip start", f"engine started to on air through Janus, loopback, {s['rounds']} starts, median (worst)",
                  f"{fmt(s['on_air_s'])} s ({fmt(s['worst_s'])} s)", f"port 3000 answering {fmt(s['port_s'])} s",
                  "–", "≤ 2 s",
                  "yes" if s["on_air_s"] <= 2 else "no")
    elif "whip_start_error" in results:
        table.missing("whip start", "host started to on air", results["whip_start_error"], "≤ 2 s")
    c = results.get("whip_cpu")
    if c:
        met = "yes" if c["spread_pct"] <= 0.1 else "no"
        if met == "no" and c["spread_pct"] <= c.get("noise_pct", 0):
            met = "not shown: within this machine's noise"
        cpus = ", ".join(f"{n}: {c['cpu'][str(n)]:.4f}" for n in SUBSCRIBERS)
        off = f"WHIP off {c['off']:.4f} CPU s/s" if c["off"] is not None else "–"
        if "noise_pct" in c:
            off += f"; windows with the same subscribers differ by up to {c['noise_pct']:.3f} % of a core"
        table.row("whip cpu", f"host playing music on air, subscribers on Janus, {c['rounds']} rounds, CPU s/s",
                  f"{cpus} (spread {c['spread_pct']:.3f} % of a core)", off,
                  fmt(c["cpu"]["100"] / c["cpu"]["1"]) if c["cpu"]["1"] > 0 else "–",
                  "the same within 0.1 % of a core", met)
    elif "whip_cpu_error" in results:
        table.missing("whip cpu", "1 / 20 / 100 subscribers", results["whip_cpu_error"], "within 0.1 % of a core")
    b = results.get("whip_back")
    if b:
        table.row("whip back", f"Janus killed, 5 s away, restarted; its return to on air, {b['rounds']} rounds, median (worst)",
                  f"{fmt(b['back_s'])} s ({fmt(b['worst_s'])} s); noticed {fmt(b['noticed_s'])} s after it went",
                  f"Janus's own start {fmt(b['janus_start_s'])} s", "–", "≤ 5 s", "yes" if b["back_s"] <= 5 else "no")
    elif "whip_back_error" in results:
        table.missing("whip back", "back on air after Janus returns", results["whip_back_error"], "≤ 5 s")
    lat = results.get("whip_latency")
    if lat:
        table.row("whip latency", f"{lat['packets']} packets, arrival through Janus after the same packet by WHEP, median / p95",
                  f"{fmt(lat['median_ms'])} / {fmt(lat['p95_ms'])} ms", "LAN WHEP peer (0 by definition)", "–",
                  "measured", "–")
    elif "whip_latency_error" in results:
        table.missing("whip latency", "SFU path over a LAN peer", results["whip_latency_error"], "measured")
