"""processBlock against a bare conversion loop (bench/ProcessBlockBench.cpp)."""

from .common import fmt, run_json, tool, yes


def measure(run, results):
    # Real-time priority as in a DAW, and normal priority, as two figures:
    # how costly waking the streaming thread is depends on both.
    blocks = "4000" if run.quick else "12000"
    cmd = [tool(run.args, "vorna-bench-process"), "--blocks", blocks, "--breakdown"]
    results["process"] = run_json(cmd)[0]
    results["process_normal"] = run_json(cmd + ["--no-realtime"])[0]


def render(results, table):
    for key in ("process", "process_normal"):
        pb = results.get(key)
        if not pb:
            continue
        prio = "real-time" if pb.get("realtime") else "normal"
        table.row("processBlock ratio", f"512 frames stereo 48 kHz, audio thread at {prio} priority: median",
                  f"{pb['subject_median_ns']:.0f} ns",
                  f"{pb['reference_median_ns']:.0f} ns (bare float-to-int16 loop)",
                  fmt(pb["ratio_median"]), "≤ 3", yes(pb["ratio_median"] <= 3))
        table.row("processBlock ratio", f"{prio} priority: p99.9",
                  f"{pb['subject_p999_ns']:.0f} ns", f"{pb['reference_p999_ns']:.0f} ns",
                  fmt(pb["ratio_p999"]), "≤ 3", yes(pb["ratio_p999"] <= 3))
        if "convert_median_ns" in pb:
            rest = pb["subject_median_ns"] - pb["convert_median_ns"] - pb["push_median_ns"]
            table.row("processBlock ratio", f"{prio} priority: where the median goes",
                      f"conversion {pb['convert_median_ns']:.0f} ns, ring push {pb['push_median_ns']:.0f} ns, "
                      f"waking the streaming thread and the rest {rest:.0f} ns",
                      f"{pb['reference_median_ns']:.0f} ns", fmt(rest / pb["subject_median_ns"]) + " of it waking",
                      "–", "–")
