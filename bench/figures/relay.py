"""The Icecast relay's cost: whole-process CPU with a relay.conf against the
same host without one, and the relay's latency to its server
(bench/RelayLatencyBench.cpp)."""

import os
import statistics
import subprocess
import time

from .common import (ICECAST_PASSWORD, PLUGIN_PORT, RELAY_ICECAST_PORT, Icecast, fmt, http_ok, json_lines, log,
                     measure_window, start_host, tail, tool)


def measure(run, results):
    cpu(run, results)
    latency(run, results)


def cpu(run, results):
    """vorna-host playing the music with a relay.conf that sends to a local
    Icecast, and the same host without one, alternating; the difference in
    whole-process CPU per audio second."""
    args = run.args
    with_relay = os.path.join(run.tmp, "relay-home")
    without = os.path.join(run.tmp, "no-relay-home")
    os.makedirs(os.path.join(with_relay, "vorna"), exist_ok=True)
    os.makedirs(without, exist_ok=True)
    rc = os.path.join(with_relay, "vorna", "relay.conf")
    with open(rc, "w") as f:
        f.write(f"url = icecast://127.0.0.1:{RELAY_ICECAST_PORT}/relay.mp3\npassword = {ICECAST_PASSWORD}\n")
    os.chmod(rc, 0o600)

    icecast = Icecast(run.tmp, RELAY_ICECAST_PORT, "relay-icecast")
    samples = {"relay": [], "none": []}
    try:
        if icecast.error:
            results["relay_error"] = icecast.error
            return
        for r in range(args.rounds):
            order = [("relay", with_relay), ("none", without)]
            if r % 2:
                order.reverse()
            for name, home in order:
                host = start_host(args, run.wav, env=dict(os.environ, XDG_CONFIG_HOME=home))
                if host is None:
                    results["relay_error"] = f"VORNA did not open port {PLUGIN_PORT}"
                    return
                try:
                    time.sleep(args.warmup)
                    if name == "relay" and not http_ok(icecast.url("/relay.mp3")):
                        results["relay_error"] = "the relay did not reach Icecast"
                        return
                    samples[name].append(measure_window([host.proc.pid], args.window)[0])
                finally:
                    host.stop()
        diffs = [a - b for a, b in zip(samples["relay"], samples["none"])]
        results["relay_cpu"] = {"relay": statistics.median(samples["relay"]),
                                "none": statistics.median(samples["none"]),
                                "added_pct": 100 * statistics.median(diffs), "rounds": len(diffs)}
        log("relay CPU", results["relay_cpu"])
    finally:
        icecast.close()


def latency(run, results):
    proc = subprocess.run([tool(run.args, "vorna-bench-relay-latency"), "--seconds", "8" if run.quick else "30"],
                          capture_output=True, text=True, timeout=300)
    for r in json_lines(proc.stdout):
        results["relay_latency"] = r
    if "relay_latency" not in results:
        results["relay_latency_error"] = tail(proc.stderr)


def render(results, table):
    rc = results.get("relay_cpu")
    if rc:
        table.row("relay CPU", f"headless host playing music, relaying to a local Icecast, {rc['rounds']} rounds",
                  f"{rc['added_pct']:.2f} % of a core added ({rc['relay']:.4f} CPU s/s in all)",
                  f"no relay.conf {rc['none']:.4f} CPU s/s",
                  fmt(rc["relay"] / rc["none"]) if rc["none"] > 0 else "–", "none", "–")
    elif "relay_error" in results:
        table.missing("relay CPU", "with and without relay.conf", results["relay_error"], "none")
    rl = results.get("relay_latency")
    if rl:
        table.row("relay latency", f"{rl['samples']} blocks, processBlock to bytes leaving for Icecast, median / p99",
                  f"{fmt(rl['median_ms'])} / {fmt(rl['p99_ms'])} ms",
                  f"framing floor {fmt(rl['floor_median_ms'])} / {fmt(rl['floor_p99_ms'])} ms",
                  fmt(rl["median_ms"] / rl["floor_median_ms"]) if rl["floor_median_ms"] > 0 else "–", "none", "–")
    elif "relay_latency_error" in results:
        table.missing("relay latency", "median / p99", results["relay_latency_error"], "none")
