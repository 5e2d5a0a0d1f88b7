#!/usr/bin/python3
"""What the headless host tells the one who runs it, and the files it plays:

  formats     --file plays WAV, AIFF, FLAC, Ogg Vorbis and MP3 (made here by
              ffmpeg from a tone quieter than the host's own, so the level
              shows it is the file that plays);
  relative    a relative --file is taken from the caller's directory, through
              scripts/run as a producer runs it and by the host itself;
  unreadable  a file it cannot read: the path and the formats it reads, and a
              non-zero exit;
  status      by default a status line only when the state changes (a steady
              tone for 4 s: at most two), and one when the transport stops;
              --status-every gives the line every second again;
  private     with private mode on in vorna.conf: the first lines say so, the
              ffplay and FLAC URLs carry the key and play (200, not 401); after
              `private off`, `private on` and `newkey`, the same again.

Usage: test_host_hints.py CASE HOST BUNDLE
"""

import http.client
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from peer_support import check, require_test_network, summary, wait_for  # noqa: E402

RUN_SCRIPT = os.path.join(HERE, "..", "..", "scripts", "run")
FORMATS = "vorna-host reads WAV, AIFF, FLAC, Ogg Vorbis and MP3"
# ffmpeg's sine source has an amplitude of 1/8: -21 dBFS RMS, well apart from
# the host's own tone at a gain of 0.5 (-9 dBFS).
FILE_DB = -21.1
FILE_DB_MARGIN = 4.0
STATUS = re.compile(r"^status ")
KEY = re.compile(r"[?#]key=([0-9a-f]{32})")


def make_tone(path, extra=()):
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi",
                    "-i", "sine=frequency=1000:sample_rate=44100:duration=2"] + list(extra) + [path], check=True)


def scratch_env(root):
    """A home of the test's own: no vorna.conf or relay.conf of the machine's."""
    config = os.path.join(root, "config")
    os.makedirs(config, exist_ok=True)
    return dict(os.environ, HOME=root, XDG_CONFIG_HOME=config)


def run(command, cwd, env, timeout=60):
    done = subprocess.run(command, cwd=cwd, env=env, capture_output=True, text=True, timeout=timeout)
    return done.returncode, done.stdout.splitlines(), done.stderr


def levels(lines):
    return [float(m.group(1)) for m in (re.search(r" level=(-?[\d.]+)dBFS", l) for l in lines if STATUS.match(l)) if m]


def plays_file(lines):
    return any(abs(level - FILE_DB) < FILE_DB_MARGIN for level in levels(lines))


class Running:
    """The host in the background, its lines kept as it prints them."""

    def __init__(self, command, env, cwd=None):
        self.proc = subprocess.Popen(command, cwd=cwd, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True)
        self.lines = []
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.lines.append(line.rstrip("\n"))

    def snapshot(self):
        with self.lock:
            return list(self.lines)

    def send(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()

    def stop(self):
        try:
            self.send("quit")
            self.proc.wait(10)
        except Exception:
            self.proc.kill()
            self.proc.wait()


def case_formats(host, bundle, root):
    env = scratch_env(root)
    for name, extra in [("tone.wav", []), ("tone.aiff", []), ("tone.flac", []),
                        ("tone.ogg", ["-c:a", "libvorbis"]), ("tone.mp3", ["-c:a", "libmp3lame", "-b:a", "128k"])]:
        make_tone(os.path.join(root, name), extra)
        rc, out, err = run([host, "--plugin", bundle, "--file", os.path.join(root, name), "--seconds", "3",
                            "--status-every"], root, env)
        check(rc == 0 and plays_file(out), "%s plays (exit %d, levels %s%s)"
              % (name, rc, levels(out), "; " + err.strip() if rc else ""))


def case_relative(host, bundle, root):
    env = scratch_env(root)
    caller = os.path.join(root, "music")
    os.makedirs(os.path.join(caller, "sub"))
    make_tone(os.path.join(caller, "tone.wav"))
    run_env = dict(env, VORNA_RUN_HOST=host, VORNA_RUN_BUNDLE=bundle)
    for what, command, cwd, e in [
            ("scripts/run --file tone.wav", ["sh", RUN_SCRIPT], caller, run_env),
            ("vorna-host --file ../tone.wav", [host, "--plugin", bundle], os.path.join(caller, "sub"), env)]:
        name = "tone.wav" if "run" in what else "../tone.wav"
        rc, out, err = run(command + ["--file", name, "--seconds", "3", "--status-every"], cwd, e)
        check(rc == 0 and plays_file(out), "%s from the caller's directory plays (exit %d, levels %s%s)"
              % (what, rc, levels(out), "; " + err.strip() if rc else ""))


def case_unreadable(host, bundle, root):
    env = scratch_env(root)
    with open(os.path.join(root, "song.xyz"), "wb") as f:
        f.write(b"not audio at all\n" * 64)
    rc, out, err = run([host, "--plugin", bundle, "--file", "song.xyz", "--seconds", "3"], root, env)
    check(rc != 0, "a file it cannot read: a non-zero exit (%d)" % rc)
    said = err + "\n".join(out)
    check(os.path.join(root, "song.xyz") in said and FORMATS in said,
          "the message names the path and the formats it reads (%r)" % err.strip())


def case_status(host, bundle, root):
    env = scratch_env(root)
    running = Running([host, "--plugin", bundle, "--tone", "440"], env)
    try:
        first = wait_for(lambda: [l for l in running.snapshot() if STATUS.match(l)], 20, 0.05)
        check(bool(first), "a first status line")
        time.sleep(4.0)
        steady = [l for l in running.snapshot() if STATUS.match(l)]
        check(1 <= len(steady) <= 2, "a steady tone for 4 s: at most two status lines (%d)" % len(steady))
        running.send("stop")
        stopped = wait_for(lambda: [l for l in running.snapshot() if STATUS.match(l) and " playing=0 " in l], 5, 0.05)
        check(bool(stopped), "stopping the transport prints a status line with playing=0")
    finally:
        running.stop()

    rc, out, err = run([host, "--plugin", bundle, "--tone", "440", "--seconds", "5", "--status-every"], root, env)
    count = len([l for l in out if STATUS.match(l)])
    check(rc == 0 and count >= 3, "--status-every: a status line every second (%d in 5 s, exit %d)" % (count, rc))


def url_status(url):
    """The HTTP status of a GET of url (only the reply's head is read)."""
    parts = urllib.parse.urlsplit(url)
    connection = http.client.HTTPConnection(parts.hostname, parts.port, timeout=5)
    try:
        connection.request("GET", parts.path + ("?" + parts.query if parts.query else ""))
        return connection.getresponse().status
    except OSError as e:
        return str(e)
    finally:
        connection.close()


def hints_after(lines, start):
    """From lines[start:], the first private line and the URL lines up to the
    phone's: (private line, ffplay URL, FLAC URL, LAN URLs, phone URL)."""
    private = ffplay = flac = phone = None
    lan = []
    for line in lines[start:]:
        if line.startswith("Private listening:") and private is None:
            private = line
        elif line.startswith("Listen with:"):
            ffplay = line.split()[-1]
        elif line.startswith("Lossless:"):
            flac = line.split()[1]
        elif line.startswith("  from the LAN:"):
            lan.append(line.split()[-1])
        elif line.startswith("Listen on your phone"):
            phone = line.split()[-1]
            break
    return private, ffplay, flac, lan, phone


def check_hints(running, start, private_on, what):
    """The block of hints printed from line start on; returns the key or None."""
    found = wait_for(lambda: hints_after(running.snapshot(), start)[4], 10, 0.05)
    lines = running.snapshot()
    private, ffplay, flac, lan, phone = hints_after(lines, start)
    check(found is not None and private is not None, "%s: a private listening line (%r)" % (what, private))
    first_url = next((i for i, l in enumerate(lines[start:]) if "http://" in l), None)
    check(first_url is not None and private is not None and lines.index(private, start) < start + first_url,
          "%s: it comes before the first URL" % what)
    check(private is not None and private.startswith("Private listening: %s" % ("on" if private_on else "off")),
          "%s: it says %s" % (what, "on" if private_on else "off"))
    keys = {m.group(1) for m in (KEY.search(u or "") for u in [ffplay, flac, phone] + lan) if m}
    if private_on:
        check(all(u and KEY.search(u) for u in [ffplay, flac, phone] + lan) and len(keys) == 1,
              "%s: every URL carries the one key (%s)" % (what, [ffplay, flac, phone] + lan))
    else:
        check(not keys, "%s: no URL carries a key" % what)
    for name, url in [("ffplay", ffplay), ("FLAC", flac)]:
        status = url_status(url) if url else None
        check(status == 200, "%s: the printed %s URL plays (%s)" % (what, name, status))
    return next(iter(keys)) if len(keys) == 1 else None


def case_private(host, bundle, root):
    env = scratch_env(root)
    conf = os.path.join(env["XDG_CONFIG_HOME"], "vorna", "vorna.conf")
    os.makedirs(os.path.dirname(conf), mode=0o700)
    with open(conf, "w") as f:
        f.write("private = on\n")
    os.chmod(conf, 0o600)

    running = Running([host, "--plugin", bundle, "--tone", "440"], env)
    try:
        key = check_hints(running, 0, True, "at start")
        for command, private_on in [("private off", False), ("private on", True), ("newkey", True)]:
            start = len(running.snapshot())
            running.send(command)
            new_key = check_hints(running, start, private_on, "after %r" % command)
            if command == "newkey":
                check(new_key is not None and new_key != key, "newkey: the URLs carry the new key")
            key = new_key or key
    finally:
        running.stop()


CASES = {"formats": case_formats, "relative": case_relative, "unreadable": case_unreadable,
         "status": case_status, "private": case_private}


def main():
    require_test_network()
    case, host, bundle = sys.argv[1], os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3])
    root = tempfile.mkdtemp(prefix="vorna-hints-")
    try:
        CASES[case](host, bundle, root)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    sys.exit(summary())


if __name__ == "__main__":
    main()
