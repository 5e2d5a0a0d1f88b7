#!/usr/bin/python3
"""Private listening in the built plug-in, hosted by the headless host with a
vorna.conf that says `private = on` (in a scratch XDG_CONFIG_HOME):

- the plug-in makes a key, keeps it in the file for its owner alone, and the
  host prints the phone's URL with the key in its fragment;
- a /stream request without the key, or with a wrong one, gets 401 and the
  host's output is never muted; with the key it plays and mutes the output;
- a new key drops that listener within 1 s, the output comes back within 1 s,
  and the old key is refused while the new one plays;
- private off: /stream plays without a key again.

Usage: test_private_host.py HOST BUNDLE
"""

import os
import re
import socket
import stat
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from peer_support import (Host, check, now_ms, request, require_test_network, summary,  # noqa: E402
                          wait_for, wait_for_port)

MUTED_DB = -90
PLAYING_DB = -20
URL_LINE = re.compile(r"^Listen on your phone: http://[0-9.]+:3000/listen#key=([0-9a-f]{32})$")


def keys_printed(host):
    with host.lock:
        return [m.group(1) for m in (URL_LINE.match(l) for l in host.lines) if m]


def open_stream(path, authorization=None):
    """A /stream connection: (socket, status line)."""
    s = socket.create_connection(("127.0.0.1", 3000), timeout=5)
    head = "GET %s HTTP/1.1\r\nHost: x\r\n" % path
    if authorization:
        head += "Authorization: %s\r\n" % authorization
    s.sendall((head + "\r\n").encode())
    reply = b""
    while b"\r\n\r\n" not in reply:
        chunk = s.recv(4096)
        if not chunk:
            break
        reply += chunk
    return s, reply.split(b"\r\n", 1)[0].decode("latin-1"), reply


def seconds_until_closed(s, timeout):
    """Reads the stream until the server closes it; seconds it took, or None."""
    started = time.monotonic()
    s.settimeout(0.05)
    while time.monotonic() - started < timeout:
        try:
            if not s.recv(65536):
                return time.monotonic() - started
        except socket.timeout:
            continue
        except OSError:
            return time.monotonic() - started
    return None


def main():
    require_test_network()
    host_path, bundle = sys.argv[1], sys.argv[2]
    home = tempfile.mkdtemp(prefix="vorna-private-")
    conf = os.path.join(home, "vorna", "vorna.conf")
    os.makedirs(os.path.dirname(conf), mode=0o700)
    with open(conf, "w") as f:
        f.write("private = on\n")
    os.chmod(conf, 0o600)

    env = dict(os.environ, XDG_CONFIG_HOME=home)
    host = Host(host_path, bundle, ["--tone", "440", "--status-ms", "50"], env=env)
    try:
        check(wait_for_port(), "port 3000 opens")
        keys = wait_for(lambda: keys_printed(host), 10, 0.05)
        check(len(keys) == 1, "the host prints the phone's URL with the key in its fragment")
        key = keys[0] if keys else "0" * 32
        with open(conf) as f:
            text = f.read()
        check("key = %s\n" % key in text and "private = on\n" in text, "the key is kept in vorna.conf")
        check(stat.S_IMODE(os.stat(conf).st_mode) == 0o600, "vorna.conf is for its owner alone")
        check(host.wait_level(lambda l: l > PLAYING_DB, 10), "the host plays its tone")

        status, _, body, _ = request("/discover")
        check(status == 200 and b'"private":true}' in body, "/discover says private")

        # Refused: the output is never muted, not even briefly.
        start = now_ms()
        wrong = "%032x" % (int(key, 16) ^ 1)
        held = []
        for path, auth in [("/stream", None), ("/stream?key=" + wrong, None), ("/stream", "Bearer " + wrong),
                           ("/stream.mp3?key=" + key.upper(), None), ("/stream?key=%s&key=%s" % (key, key), None)]:
            s, line, reply = open_stream(path, auth)
            held.append(s)
            check(line == "HTTP/1.1 401 Unauthorized", "%s %s: 401 (got %r)" % (path.replace(key, "KEY"), auth and "with a header" or "", line))
            check(key.encode() not in reply, "the refusal does not echo the key")
        time.sleep(1.0)
        for s in held:
            s.close()
        levels = [l for (_, l) in host.levels_after(start)]
        check(levels and min(levels) > PLAYING_DB, "refused requests never mute the output (min %s dBFS)" % (min(levels) if levels else None))

        # With the key: plays, and mutes the output.
        listener, line, _ = open_stream("/stream?key=" + key)
        check(line == "HTTP/1.1 200 OK", "/stream?key=KEY plays")
        check(host.wait_level(lambda l: l < MUTED_DB, 3), "the listener mutes the output")

        # A new key: the listener is dropped at once and the speakers come back.
        t0 = now_ms()
        host.send("newkey")
        closed_after = seconds_until_closed(listener, 3)
        check(closed_after is not None and closed_after < 1.0, "a new key drops the listener within 1 s (%s s)" % closed_after)
        back = host.first_level_after(t0, lambda l: l > PLAYING_DB, 3)
        check(back is not None and back < 1000, "the output comes back within 1 s (%s ms)" % back)
        listener.close()

        keys = wait_for(lambda: keys_printed(host)[1:], 5, 0.05)
        new_key = keys[0] if keys else None
        check(new_key is not None and new_key != key, "the host prints the new URL")
        s, line, _ = open_stream("/stream?key=" + key)
        s.close()
        check(line == "HTTP/1.1 401 Unauthorized", "the old key is refused")
        s, line, _ = open_stream("/stream", "Bearer %s" % new_key)
        check(line == "HTTP/1.1 200 OK", "the new key plays")
        check(host.wait_level(lambda l: l < MUTED_DB, 3), "and mutes")
        with open(conf) as f:
            check("key = %s\n" % new_key in f.read(), "the new key is kept in vorna.conf")

        # Off: open to everyone again, and whoever listens stays.
        host.send("private off")
        time.sleep(0.5)
        check(seconds_until_closed(s, 0.3) is None, "turning private mode off drops nobody")
        s.close()
        status, _, _, _ = request("/position")
        check(status == 200, "private off: /position without a key")
        status, _, body, _ = request("/discover")
        check(b"private" not in body, "private off: /discover as always")

        # The URLs the host prints for the one who runs it carry the key; no
        # other line does.
        urls = ("Listen on your phone: ", "Listen with:", "Lossless:", "  from the LAN:")
        with host.lock:
            shown = [l for l in host.lines if not l.startswith(urls)]
        check(not any(key in l or (new_key and new_key in l) for l in shown),
              "no status or other line of the host shows the key")
    finally:
        host.stop()
        for root, dirs, files in os.walk(home, topdown=False):
            for name in files:
                os.unlink(os.path.join(root, name))
            for name in dirs:
                os.rmdir(os.path.join(root, name))
        os.rmdir(home)

    sys.exit(summary())


if __name__ == "__main__":
    main()
