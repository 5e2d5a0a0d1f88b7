"""How long stopping or re-preparing the plug-in holds the host's thread
while phones are still negotiating (bench/CloseBench.cpp)."""

import subprocess

from .common import fmt, run_json, tail, tool, yes


def measure(run, results):
    try:
        results["close"] = run_json([tool(run.args, "vorna-bench-close"), "--peers", "10",
                                     "--rounds", "3" if run.quick else "10"], timeout=600)[0]
    except (subprocess.SubprocessError, IndexError, ValueError) as e:
        results["close_error"] = tail(getattr(e, "stderr", None) or str(e))


def render(results, table):
    cl = results.get("close")
    if cl:
        table.row("webrtc close", f"{cl['peers']} peers that never connected, on the host's thread: "
                  f"median / worst of {cl['rounds']} rounds",
                  f"{fmt(cl['median_ms'])} / {fmt(cl['max_ms'])} ms", "–", "–", "< 200 ms",
                  yes(cl["max_ms"] < 200.0))
    elif "close_error" in results:
        table.missing("webrtc close", "peers that never connected", results["close_error"], "< 200 ms")
