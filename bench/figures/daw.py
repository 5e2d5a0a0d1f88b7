"""What VORNA costs a DAW with nobody listening: headless Ardour rolling a
stereo track with the plug-in on it and without, and where the difference
goes, thread by thread."""

import os
import shutil
import statistics
import subprocess
import tempfile
import time

from .common import (PLUGIN_PORT, ROOT, bundle_path, fmt, log, thread_window, wait_for_line, wait_for_port,
                     yes)

ARDOUR_LIB = "/usr/lib/ardour7"

# The plug-in's threads by name (a name longer than 15 characters cannot be set,
# and the thread keeps its creator's). Ardour's threads are what they are in the
# session without the plug-in; what the audio engine's thread gains is processBlock
# and its wake-up of the streaming thread.
DAW_THREAD_GROUPS = [
    ("audio thread (processBlock and its wake-up)", lambda n: n == "audioengine"),
    ("streaming thread", lambda n: n == "VelmarStreamer"),
    ("HTTP thread", lambda n: n.startswith("VelmarStreamHT")),
    ("WebRTC service thread", lambda n: n == "VornaWebRtc"),
    ("GStreamer threads", lambda n: ":" in n or n.startswith(("gst", "pool", "gmain", "gdbus", "nice", "dtls"))),
    ("message thread and timers (JUCE)", lambda n: n == "luasession" or "JUCE" in n or "Timer" in n),
]
OTHER = "other threads"


def daw_group(name):
    for label, match in DAW_THREAD_GROUPS:
        if match(name):
            return label
    return OTHER


def measure(run, results):
    """Headless Ardour rolling a stereo track fed by the dummy backend, with VORNA
    on it and without, alternating in fresh processes; the difference in CPU."""
    args = run.args
    lua = shutil.which("ardour7-lua")
    if lua is None:
        results["daw_error"] = "ardour7-lua is not installed (scripts/setup)"
        return
    bundle = bundle_path(args)
    env = dict(os.environ, LD_LIBRARY_PATH=ARDOUR_LIB + ":" + os.environ.get("LD_LIBRARY_PATH", ""),
               VST3_PATH=os.path.dirname(bundle))
    subprocess.run([os.path.join(ARDOUR_LIB, "ardour-vst3-scanner"), "-q", "-f", bundle], env=env,
                   check=True, timeout=120, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    session = os.path.join(ROOT, "tests", "daw", "ardour_session.lua")
    cpu = {"vorna": [], "none": []}
    threads = {"vorna": [], "none": []}

    for r in range(args.rounds):
        for name in (["vorna", "none"] if r % 2 == 0 else ["none", "vorna"]):
            workdir = tempfile.mkdtemp(prefix="vorna-daw-")
            run_env = dict(env, VORNA_SESSION_DIR=os.path.join(workdir, "session"),
                           VORNA_SECONDS=str(int(args.warmup + args.window + 10)),
                           VORNA_INSERT="1" if name == "vorna" else "0")
            proc = subprocess.Popen([lua, session], env=run_env, stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, text=True)
            try:
                if not wait_for_line(proc, "VORNA rolling", 60):
                    results["daw_error"] = f"Ardour did not start rolling ({name})"
                    return
                if name == "vorna" and not wait_for_port(PLUGIN_PORT):
                    results["daw_error"] = f"VORNA did not open port {PLUGIN_PORT} in Ardour"
                    return
                time.sleep(args.warmup)
                total, per = thread_window(proc.pid, args.window)
                cpu[name].append(total)
                threads[name].append(per)
                log(f"daw {name}: {total:.4f} cpu-s/s")
            finally:
                proc.kill()
                proc.wait()
                shutil.rmtree(workdir, ignore_errors=True)

    diffs = [a - b for a, b in zip(cpu["vorna"], cpu["none"])]
    results["daw"] = {"vorna": statistics.median(cpu["vorna"]), "none": statistics.median(cpu["none"]),
                      "added_pct": 100 * statistics.median(diffs), "rounds": len(diffs),
                      "rounds_pct": [100 * d for d in diffs], "split": split(threads),
                      "load": os.getloadavg()}
    log("daw idle cost", results["daw"])


def split(threads):
    """Per group of threads: the CPU share and the wake-ups a second that the
    session with VORNA had over the one without, medians of the rounds."""
    def total_of(per, label, what):
        return sum(v[what] for n, v in per.items() if daw_group(n) == label)

    out = {}
    for label in [g for g, _ in DAW_THREAD_GROUPS] + [OTHER]:
        pairs = list(zip(threads["vorna"], threads["none"]))
        added = [total_of(a, label, 0) - total_of(b, label, 0) for a, b in pairs]
        wakes = [total_of(a, label, 1) - total_of(b, label, 1) for a, b in pairs]
        out[label] = {"added_pct": statistics.median(added), "wakes_per_s": statistics.median(wakes)}
    return out


def render(results, table):
    dw = results.get("daw")
    if dw:
        table.row("daw idle cost", f"headless Ardour 7 rolling a stereo track (Dummy backend, 48 kHz, 512 frames), "
                  f"nobody listening, {dw['rounds']} rounds",
                  f"{dw['added_pct']:.2f} % of a core added ({dw['vorna']:.4f} CPU s/s in all; rounds "
                  + ", ".join(f"{x:.2f}" for x in dw["rounds_pct"]) + ")",
                  f"the same session without VORNA {dw['none']:.4f} CPU s/s",
                  fmt(dw["vorna"] / dw["none"]) if dw["none"] > 0 else "–", "≤ 1.0 % (the encoder alone 0.75 to 1 %)",
                  yes(dw["added_pct"] <= 1.0))
        for label, v in dw["split"].items():
            if abs(v["added_pct"]) < 0.005 and abs(v["wakes_per_s"]) < 0.5:
                continue
            table.row("daw idle cost", f"where it goes: {label}",
                      f"{v['added_pct']:+.2f} % of a core, {v['wakes_per_s']:+.0f} wake-ups/s", "–", "–", "–", "–")
    elif "daw_error" in results:
        table.missing("daw idle cost", "Ardour with and without VORNA", results["daw_error"], "≤ 1.0 %")
