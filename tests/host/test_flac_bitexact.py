#!/usr/bin/python3
"""/stream.flac carries the host's audio bit for bit.

For 44.1 and 48 kHz, mono and stereo, the headless host plays a 24-bit WAV
(a synthetic piece of music whose peaks reach full scale both ways, then a
sweep) in a loop. A plain socket reads /stream.flac while it plays; the host
then stops, which ends the stream after its last whole frame. The `flac`
command decodes what arrived, cross-correlation finds where in the loop it
starts, and every decoded sample must equal the 16-bit conversion of the
file's sample by the stream's rule: below -1 it is -32767, otherwise
min(x, 1) x 32767 rounded to the nearest integer, ties to even.

    test_flac_bitexact.py HOST PLUGIN
"""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import wave

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from peer_support import Host, check, require_test_network, summary, wait_for, wait_for_port  # noqa: E402

CASES = [(44100, 1), (44100, 2), (48000, 1), (48000, 2)]
SECONDS = 4.0


def piece(rate, channels):
    """Chords of decaying harmonic notes over noise hits, scaled so that the
    loudest sample is exactly full scale, then a sweep; 24-bit integers."""
    rng = np.random.default_rng(rate + channels)
    n = int(rate * SECONDS)
    t = np.arange(n) / rate
    out = np.zeros((n, channels))
    beat = int(rate * 0.25)
    for k, start in enumerate(range(0, n * 3 // 4, beat)):
        length = min(beat * 2, n - start)
        tt = np.arange(length) / rate
        env = np.exp(-tt * 6.0)
        for c in range(channels):
            f0 = 110.0 * 2 ** (((k * 5 + c * 7) % 24) / 12.0)
            note = sum(np.sin(2 * np.pi * f0 * h * tt + c) / h for h in range(1, 8))
            out[start:start + length, c] += env * note
        if k % 2 == 0:
            out[start:start + length // 8] += rng.standard_normal((length // 8, channels)) * 0.5
    body = slice(0, n * 3 // 4)
    out[body] /= np.max(np.abs(out[body]))
    sweep = np.sin(2 * np.pi * 20.0 * (1000.0 ** (t[: n - n * 3 // 4] / (SECONDS / 4)) - 1) * (SECONDS / 4) / np.log(1000.0))
    out[n * 3 // 4:] = sweep[:, None] * 0.9
    ints = np.clip(np.round(out * 8388607), -8388608, 8388607).astype(np.int64)
    # Both extremes of the format: +full scale and the one value below -1.0.
    ints[rate // 2, :] = 8388607
    ints[rate // 2 + 1, :] = -8388608
    return ints


def write_wav24(path, ints, rate):
    frames = ints.astype("<i4").tobytes()
    packed = b"".join(frames[i:i + 3] for i in range(0, len(frames), 4))
    with wave.open(path, "wb") as w:
        w.setnchannels(ints.shape[1])
        w.setsampwidth(3)
        w.setframerate(rate)
        w.writeframes(packed)


def pcm16(ints):
    """The stream's rule on the float the host reads from the file."""
    x = (ints / 8388608.0).astype(np.float32).astype(np.float64)
    v = np.rint(np.minimum(x, 1.0) * 32767.0)
    return np.where(x < -1.0, -32767, v).astype(np.int16)


def read_stream(seconds):
    data = b""
    with socket.create_connection(("127.0.0.1", 3000), timeout=10) as s:
        s.sendall(b"GET /stream.flac HTTP/1.1\r\n\r\n")
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    return data


def align(decoded, reference):
    """The offset into the (looping) reference at which decoded starts, by
    cross-correlating the first channel."""
    n = len(reference)
    probe = decoded[: min(len(decoded), n // 2), 0].astype(np.float64)
    ref = np.concatenate([reference[:, 0], reference[:, 0]]).astype(np.float64)
    size = 1 << int(np.ceil(np.log2(len(ref) + len(probe))))
    corr = np.fft.irfft(np.fft.rfft(ref, size) * np.conj(np.fft.rfft(probe, size)), size)
    return int(np.argmax(corr[:n]))


def run_case(host_bin, plugin, rate, channels, work):
    wav = os.path.join(work, "piece-%d-%d.wav" % (rate, channels))
    ints = piece(rate, channels)
    write_wav24(wav, ints, rate)
    reference = pcm16(ints)
    what = "%d Hz, %s" % (rate, "mono" if channels == 1 else "stereo")

    host = Host(host_bin, plugin, ["--file", wav, "--rate", str(rate), "--channels", str(channels)])
    try:
        if not check(wait_for_port(), "%s: the plug-in serves port 3000" % what):
            return
        # Reading in the background while the host plays; the host's stop then
        # closes the stream after its last whole frame.
        import threading
        got = {}
        reader = threading.Thread(target=lambda: got.update(data=read_stream(60)))
        reader.start()
        time.sleep(SECONDS * 1.5)
    finally:
        host.stop()
    reader.join()
    data = got.get("data", b"")
    head, _, body = data.partition(b"\r\n\r\n")
    if not check(head.startswith(b"HTTP/1.1 200 OK") and b"Content-Type: audio/flac" in head and body[:4] == b"fLaC",
                 "%s: /stream.flac answers audio/flac and the stream starts with its header" % what):
        return

    flac_path = os.path.join(work, "got-%d-%d.flac" % (rate, channels))
    out_path = flac_path + ".raw"
    with open(flac_path, "wb") as f:
        f.write(body)
    r = subprocess.run(["flac", "-d", "-f", "--force-raw-format", "--endian=little", "--sign=signed",
                        "-o", out_path, flac_path], capture_output=True, text=True)
    if not check(r.returncode == 0, "%s: the flac command decodes it without an error" % what):
        print(r.stderr[-2000:])
        return
    decoded = np.fromfile(out_path, dtype="<i2").reshape(-1, channels)
    check(len(decoded) >= rate * SECONDS, "%s: at least one loop of the file arrived (%.1f s)" % (what, len(decoded) / rate))

    offset = align(decoded, reference)
    index = (offset + np.arange(len(decoded))) % len(reference)
    differences = int(np.count_nonzero(decoded != reference[index]))
    check(differences == 0, "%s: %d samples compared, %d differ from the 16-bit conversion"
          % (what, decoded.size, differences))
    if differences:
        first = int(np.argmax(np.any(decoded != reference[index], axis=1)))
        print("        first difference at frame %d: got %s, expected %s"
              % (first, decoded[first].tolist(), reference[index[first]].tolist()))
    check(np.any(decoded == 32767) and np.any(decoded == -32767),
          "%s: the full-scale peaks came through (+32767 and -32767)" % what)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    require_test_network()
    check(shutil.which("flac") is not None, "the flac command is installed")
    work = tempfile.mkdtemp(prefix="vorna-flac-")
    try:
        for rate, channels in CASES:
            run_case(sys.argv[1], sys.argv[2], rate, channels, work)
            wait_for(lambda: not port_busy(), 10, 0.1)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return summary()


def port_busy():
    try:
        socket.create_connection(("127.0.0.1", 3000), timeout=1).close()
        return True
    except OSError:
        return False


if __name__ == "__main__":
    sys.exit(main())
