#!/usr/bin/python3
"""VORNA in a DAW nobody here wrote: headless Ardour 7 loads the bundle, runs it
on a stereo track fed by the dummy backend's sine, and the plug-in opens its
port while the audio passes through unchanged."""

import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

ARDOUR_LIB = "/usr/lib/ardour7"
SCANNER = os.path.join(ARDOUR_LIB, "ardour-vst3-scanner")


def port_open(port=3000):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def main():
    bundle = os.path.abspath(sys.argv[1])
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ)
    env["LD_LIBRARY_PATH"] = ARDOUR_LIB + ":" + env.get("LD_LIBRARY_PATH", "")
    env["VST3_PATH"] = os.path.dirname(bundle)

    # Headless Ardour only reads its plug-in cache: scan the fresh build first.
    subprocess.run([SCANNER, "-q", "-f", bundle], env=env, check=True, timeout=60)

    workdir = tempfile.mkdtemp(prefix="vorna-ardour-")
    env["VORNA_SESSION_DIR"] = os.path.join(workdir, "session")
    env["VORNA_SECONDS"] = "4"

    failures = []
    port_seen = threading.Event()
    proc = subprocess.Popen(["ardour7-lua", os.path.join(here, "ardour_session.lua")],
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    facts, meters = {}, []

    try:
        for line in proc.stdout:
            m = re.match(r"VORNA (\w+) ?(.*)", line.strip())
            if not m:
                continue
            key, value = m.groups()
            if key == "meter":
                meters.append(float(value))
                if port_open():
                    port_seen.set()
            else:
                facts[key] = value
        proc.wait(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
        shutil.rmtree(workdir, ignore_errors=True)

    expected = {"name": "VORNA", "maker": "OVM", "category": "Fx", "inputs": "2", "outputs": "2"}
    for key, value in expected.items():
        if facts.get(key) != value:
            failures.append(f"{key}: expected {value!r}, Ardour says {facts.get(key)!r}")

    if "done" not in facts:
        failures.append("the session did not run to its end")
    if not port_seen.is_set():
        failures.append("port 3000 never accepted a connection while Ardour ran the plug-in")
    # The dummy sine is at -18 dBFS; without listeners the plug-in passes it through.
    late = meters[len(meters) // 2:]
    if not late or min(late) < -24.0:
        failures.append(f"the track's output meter did not show the sine passing through: {meters}")

    print("Ardour facts:", facts)
    print("meters:", meters)
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
