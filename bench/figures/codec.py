"""The encoders against their references: shine against LAME, the Opus
wrapper against bare libopus, the lossless lane's encoder against the `flac`
command (bench/CodecBench.cpp)."""

from .common import fmt, run_json, tool, yes

FIGURES = {"mp3 encode ratio": "mp3", "opus encode": "opus", "flac encode": "flac"}


def measure(run, results):
    for r in run_json([tool(run.args, "vorna-bench-codec"), "--rounds", "1" if run.quick else "5",
                       "--seconds", "20" if run.quick else "60"]):
        results[FIGURES[r["figure"]]] = r


def render(results, table):
    mp3 = results.get("mp3")
    if mp3:
        table.row("mp3 encode ratio", f"{mp3['audio_seconds']:.0f} s music, CBR 320, 48 kHz stereo",
                  f"shine {fmt(mp3['shine_xrt'], 1)}× real time",
                  f"LAME {fmt(mp3['lame_xrt'], 1)}× real time (-q {mp3['lame_quality']})",
                  fmt(mp3["ratio"]), "shine ≥ 2× LAME", yes(mp3["ratio"] >= 2))

    op = results.get("opus")
    if op:
        for rate, label in (("48k", "48000 Hz input"), ("44k", "44100 Hz input (resampled)")):
            table.row("opus encode", f"256 kbit/s, {label}",
                      f"{fmt(op[f'wrapper{rate}_xrt'], 1)}× real time",
                      f"bare libopus {fmt(op['bare48k_xrt'], 1)}× real time",
                      fmt(op[f"ratio{rate}"]), "none (ratio = CPU time / bare)", "–")

    fl = results.get("flac")
    if fl:
        table.row("flac encode", f"{fl['audio_seconds']:.0f} s music, 48 kHz stereo, level {fl['level']}",
                  f"lane's encoder {fmt(fl['lane_xrt'], 0)}× real time",
                  f"`flac -{fl['level']}` command {fmt(fl['command_xrt'], 0)}× real time (file in and out)",
                  fmt(fl["ratio"]), "none (ratio = command CPU / lane CPU)", "–")
        command_kbps = fl["command_bytes"] * 8 / fl["audio_seconds"] / 1000
        table.row("flac bit rate", "the same music, 48 kHz stereo 16-bit",
                  f"{fl['lane_kbps']:.0f} kbit/s",
                  f"`flac -{fl['level']}`: {command_kbps:.0f} kbit/s; uncompressed 1536 kbit/s",
                  fmt(fl["lane_kbps"] / 1536.0) + " of PCM", "–", "–")
