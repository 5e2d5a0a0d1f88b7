#!/usr/bin/python3
"""vorna-host --clicks, which the latency-at-the-ear benchmark times from: the
lossless lane (bit for bit what the plug-in got) carries a click every 94
blocks of 512 frames at 48 kHz, 1 ms of 3 kHz and silence between, and the
host prints one "click at_ns=N" for each, N on the reader's CLOCK_MONOTONIC
(Python's time.monotonic()) between the host's start and now.

    scripts/offline-net /usr/bin/python3 tests/host/test_host_clicks.py build/tools/vorna-host <VORNA.vst3>
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from peer_support import Host, check, require_test_network, summary, wait_for_port  # noqa: E402
from test_flac_bitexact import read_stream  # noqa: E402

PERIOD = 94 * 512  # frames between clicks: round(48000 / 512) blocks
LENGTH = 48  # 1 ms


def main():
    require_test_network()
    host_bin, plugin = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp(prefix="vorna-clicks-")
    started = time.monotonic()
    host = Host(host_bin, plugin, ["--clicks", "--gain", "0.5"])
    got = {}
    try:
        if not check(wait_for_port(), "the plug-in serves port 3000"):
            return summary()
        reader = threading.Thread(target=lambda: got.update(data=read_stream(4.5)))
        reader.start()
        reader.join()
    finally:
        host.stop()
    ended = time.monotonic()

    clicks = [int(m.group(1)) / 1e9 for line in host.lines for m in [re.match(r"click at_ns=(\d+)$", line)] if m]
    check(len(clicks) >= 3, "the host printed a line for each click (%d)" % len(clicks))
    check(all(started <= c <= ended for c in clicks),
          "each on the reader's monotonic clock, between the host's start and its end: %s (%.3f to %.3f)"
          % (["%.3f" % c for c in clicks[:6]], started, ended))
    check(clicks == sorted(set(clicks)), "each click printed once, in order")

    body = got.get("data", b"").partition(b"\r\n\r\n")[2]
    path = os.path.join(work, "got.flac")
    with open(path, "wb") as f:
        f.write(body)
    r = subprocess.run(["flac", "-d", "-f", "--force-raw-format", "--endian=little", "--sign=signed",
                        "-o", path + ".raw", path], capture_output=True, text=True)
    if not check(r.returncode == 0 and body[:4] == b"fLaC", "the lossless lane decodes"):
        print(r.stderr[-300:])
        shutil.rmtree(work, ignore_errors=True)
        return summary()
    left = np.fromfile(path + ".raw", dtype="<i2").reshape(-1, 2)[:, 0].astype(np.int64)
    shutil.rmtree(work, ignore_errors=True)
    loud = np.flatnonzero(np.abs(left) > 0)
    # A click's first sample is sin(0) = 0; one cut by the stream's start or
    # end is left out.
    onsets = [int(i) - 1 for k, i in enumerate(loud) if k == 0 or i - loud[k - 1] > LENGTH]
    onsets = [at for at in onsets if at > LENGTH and at + PERIOD <= len(left)]
    check(len(onsets) >= 2, "the audio carries clicks (%d whole ones)" % len(onsets))
    gaps = np.diff(onsets).tolist()
    check(all(g == PERIOD for g in gaps), "one every %d frames: %s" % (PERIOD, gaps))
    ok = True
    for at in onsets:
        click = left[at:at + LENGTH]
        expected = np.round(0.5 * 32767 * np.sin(2 * np.pi * 3000 * np.arange(LENGTH) / 48000)).astype(np.int64)
        quiet = left[at + LENGTH:at + PERIOD]
        ok = ok and np.max(np.abs(click - expected)) <= 2 and not quiet.any()
    check(ok, "each 1 ms of 3 kHz at half scale, then silence until the next")
    return summary()


if __name__ == "__main__":
    sys.exit(main())
