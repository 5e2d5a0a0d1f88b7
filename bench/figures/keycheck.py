"""Private mode's refusals: a wrong key against a nearly right one
(bench/KeyCheckBench.cpp)."""

from .common import fmt, run_json, tool


def measure(run, results):
    results["key"] = run_json([tool(run.args, "vorna-bench-key"), "--requests", "500" if run.quick else "3000"])[0]


def render(results, table):
    kc = results.get("key")
    if not kc:
        return

    def spread(what):
        wrong, prefix = kc[f"{what}_wrong_ns"], kc[f"{what}_prefix_ns"]
        return max(wrong, prefix) / max(1e-9, min(wrong, prefix))

    table.row("key check", f"401 to /position over loopback, {kc['requests']} requests each, interleaved: "
              "median, wrong key vs all but its last digit right",
              f"{kc['request_wrong_ns'] / 1000:.1f} µs vs {kc['request_prefix_ns'] / 1000:.1f} µs",
              f"{kc['request_right_ns'] / 1000:.1f} µs (the right key, 200 with a body)",
              fmt(spread("request")), "same within noise", "–")
    table.row("key check", "the comparison alone, in process: median",
              f"{kc['compare_wrong_ns']:.2f} ns vs {kc['compare_prefix_ns']:.2f} ns",
              f"{kc['compare_right_ns']:.2f} ns (the right key)",
              fmt(spread("compare")), "same within noise", "–")
