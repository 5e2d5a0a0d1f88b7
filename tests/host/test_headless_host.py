#!/usr/bin/python3
"""The headless host paces blocks in real time, reports its output level once a
second and obeys its stdin commands."""

import re
import subprocess
import sys
import time


def main():
    host, bundle = sys.argv[1], sys.argv[2]
    proc = subprocess.Popen([host, "--plugin", bundle, "--status-every", "--rate", "44100", "--block", "441", "--channels", "1"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    lines, failures = [], []
    started = time.monotonic()
    prepared = False
    first_statuses = 0

    for line in proc.stdout:
        lines.append(line.rstrip())
        if line.startswith("status"):
            first_statuses += 1
        # Two status lines at the first rate, a second apart, however long the
        # plug-in took to load (a sanitized build takes seconds).
        if first_statuses >= 2 and not prepared:
            proc.stdin.write("stop\nprepare 48000 480\n")
            proc.stdin.flush()
            prepared = True
        if prepared and "rate=48000" in line:
            proc.stdin.write("quit\n")
            proc.stdin.flush()
        if time.monotonic() - started > 20:
            break

    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        failures.append("the host did not quit")

    text = "\n".join(lines)
    print(text)

    if "Loaded VORNA by OVM 0.1.0 (Fx, 2 in / 2 out)" not in text:
        failures.append("the plug-in was not loaded with its identity")

    statuses = [dict(re.findall(r"(\w+)=(\S+)", l)) for l in lines if l.startswith("status")]
    at44 = [s for s in statuses if s["rate"] == "44100"]
    at48 = [s for s in statuses if s["rate"] == "48000"]

    if len(at44) < 2 or not at48:
        failures.append("expected status lines at 44100 Hz and, after 'prepare', at 48000 Hz")
    else:
        per_second = int(at44[1]["blocks"]) - int(at44[0]["blocks"])
        if not 80 <= per_second <= 120:  # 100 blocks of 441 frames a second
            failures.append(f"{per_second} blocks in a second, expected about 100")
        for s in at44:
            level = float(s["level"].replace("dBFS", ""))
            if abs(level - -9.03) > 0.5:  # a sine of amplitude 0.5, passed through
                failures.append(f"output level {level} dBFS, expected -9.0")
        if at44[0]["playing"] != "1" or at48[-1]["playing"] != "0":
            failures.append("the transport did not start playing and then stop on command")

    # Each appended last in its turn, so that parsers of the fields before
    # them keep working: the failure count, then the WHIP client's fields.
    if any(not l.endswith(' http_failures=0 whip_state=off whip="WHIP OFF"') for l in lines if l.startswith("status")):
        failures.append('a status line does not end with http_failures=0 whip_state=off whip="WHIP OFF"')

    if "stopped" not in text or proc.returncode != 0:
        failures.append(f"no orderly stop (exit code {proc.returncode})")

    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
