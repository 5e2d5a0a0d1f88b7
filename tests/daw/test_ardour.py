#!/usr/bin/python3
"""VORNA in a DAW nobody here wrote: headless Ardour 7 loads the bundle, runs it
on a stereo track fed by the dummy backend's sine, and the plug-in opens its
port while the audio passes through unchanged. While Ardour plays, ffmpeg
decodes /stream, and the track's meter drops while that listener is connected."""

import math
import os
import re
import struct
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


def connected_to_port(port=3000):
    """Whether a TCP connection to the port is established, from the kernel's
    table of sockets (state 01, the remote end on the port)."""
    with open("/proc/net/tcp") as table:
        next(table)
        for line in table:
            fields = line.split()
            if fields[3] == "01" and int(fields[2].split(":")[1], 16) == port:
                return True
    return False


def decode_stream(result, seconds=3.0):
    """ffmpeg as a phone would use the stream: decodes a few seconds of /stream.
    Its connection is timed from when it is there, not from when ffmpeg was
    started: on a busy machine ffmpeg takes seconds to start."""
    proc = subprocess.Popen(["ffmpeg", "-nostdin", "-loglevel", "error", "-t", str(seconds),
                             "-i", "http://127.0.0.1:3000/stream", "-f", "s16le", "-ac", "2", "-ar", "48000", "-"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    output = {}

    def collect():
        try:
            output["stdout"], output["stderr"] = proc.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate()

    reader = threading.Thread(target=collect)
    reader.start()
    while proc.poll() is None and "start" not in result:
        if connected_to_port():
            result["start"] = time.monotonic()
        time.sleep(0.01)
    reader.join()
    result["end"] = time.monotonic()
    result.setdefault("start", result["end"])
    pcm = output.get("stdout", b"")
    samples = struct.unpack(f"<{len(pcm) // 2}h", pcm[:len(pcm) // 2 * 2])
    result["seconds"] = len(samples) / 2 / 48000.0
    rms = math.sqrt(sum(v * v for v in samples) / len(samples)) / 32768.0 if samples else 0.0
    result["rms_db"] = 20 * math.log10(rms) if rms > 0 else -200.0
    result["error"] = output.get("stderr", b"").decode(errors="replace").strip()


def run_session(env, here):
    """One headless Ardour session; returns what it reported."""
    workdir = tempfile.mkdtemp(prefix="vorna-ardour-")
    env["VORNA_SESSION_DIR"] = os.path.join(workdir, "session")
    env["VORNA_SECONDS"] = "10"

    port_seen = threading.Event()
    proc = subprocess.Popen(["ardour7-lua", os.path.join(here, "ardour_session.lua")],
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    facts, meters = {}, []
    decoded = {}
    decoder = threading.Thread(target=decode_stream, args=(decoded,), daemon=True)

    try:
        for line in proc.stdout:
            m = re.match(r"VORNA (\w+) ?(.*)", line.strip())
            if not m:
                continue
            key, value = m.groups()
            if key == "meter":
                meters.append((time.monotonic(), float(value)))
                if not port_seen.is_set() and port_open():
                    port_seen.set()
                    decoder.start()
            else:
                facts[key] = value
        proc.wait(timeout=60)
        if decoder.is_alive():
            decoder.join(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
        shutil.rmtree(workdir, ignore_errors=True)

    return facts, meters, decoded, port_seen, proc.returncode


def main():
    bundle = os.path.abspath(sys.argv[1])
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ)
    env["LD_LIBRARY_PATH"] = ARDOUR_LIB + ":" + env.get("LD_LIBRARY_PATH", "")
    env["VST3_PATH"] = os.path.dirname(bundle)

    # Headless Ardour only reads its plug-in cache: scan the fresh build first.
    subprocess.run([SCANNER, "-q", "-f", bundle], env=env, check=True, timeout=60)

    failures = []

    # One session, judged as it went: if Ardour itself failed to start it, the
    # suite's one second run for external tests is what tries again.
    facts, meters, decoded, port_seen, code = run_session(env, here)
    if "name" not in facts:
        print(f"Ardour reported nothing of the plug-in (exit code {code})")

    expected = {"name": "VORNA", "maker": "OVM", "category": "Fx", "inputs": "2", "outputs": "2"}
    for key, value in expected.items():
        if facts.get(key) != value:
            failures.append(f"{key}: expected {value!r}, Ardour says {facts.get(key)!r}")

    if "done" not in facts:
        failures.append("the session did not run to its end")
    if not port_seen.is_set():
        failures.append("port 3000 never accepted a connection while Ardour ran the plug-in")
    # The dummy sine is at -18 dBFS; without listeners the plug-in passes it through.
    start, end = decoded.get("start", math.inf), decoded.get("end", math.inf)
    alone = [m for t, m in meters[len(meters) // 4:] if t < start or t > end + 1.0]
    if not alone or min(alone) < -24.0:
        failures.append(f"the track's output meter did not show the sine passing through: {meters}")
    # ffmpeg decodes the sine from the stream while Ardour plays.
    if decoded.get("seconds", 0.0) < 2.5 or decoded.get("rms_db", -200.0) < -30.0:
        failures.append(f"ffmpeg did not decode the sine from /stream while Ardour played: {decoded}")
    # Connected for more than 250 ms: the plug-in mutes the track. Ardour's peak
    # meter falls off at its own pace, so ask for a fall of 20 dB, not silence.
    listening = [m for t, m in meters if start + 0.5 < t < end]
    if not listening or min(listening) > -38.0:
        failures.append(f"the track's meter did not drop while ffmpeg listened: {listening}")

    print("Ardour facts:", facts)
    print("meters:", [m for _, m in meters])
    print("decoded:", decoded)
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
