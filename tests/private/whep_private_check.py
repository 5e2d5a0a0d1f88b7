#!/usr/bin/python3
"""A WHEP player from npm (whip-whep's client) in headless Chromium, in front
of the plug-in in private mode (a vorna.conf of the test's own): without a
bearer token its offer gets 401 with WWW-Authenticate: Bearer, and the host is
never muted; with the key as its token it plays and mutes the host.

    scripts/offline-net tests/private/whep_private_check.py --host build/tools/vorna-host --plugin <VORNA.vst3>
"""
import argparse
import os
import re
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "listen"))
from peer_support import (Browser, Host, PageServer, check, now_ms, require_test_network, summary,  # noqa: E402
                          wait_for, wait_for_port)
from whep_player_check import PLAYERS, bundle_players  # noqa: E402

URL_LINE = re.compile(r"^Listen on your phone: http://[0-9.]+:3000/listen#key=([0-9a-f]{32})$")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", required=True)
    ap.add_argument("--plugin", required=True)
    args = ap.parse_args()

    if not os.path.exists(os.path.join(PLAYERS, ".bin", "esbuild")):
        sys.exit("FAILED  the WHEP players are not installed: run scripts/setup")

    require_test_network()
    work = tempfile.mkdtemp(prefix="vorna-whep-private-")
    os.makedirs(os.path.join(work, "vorna"), mode=0o700)
    with open(os.path.join(work, "vorna", "vorna.conf"), "w") as f:
        f.write("private = on\n")
    host = Host(args.host, args.plugin, ["--tone", "440", "--gain", "0.5", "--status-ms", "20"],
                env=dict(os.environ, XDG_CONFIG_HOME=work))
    server = PageServer({"/page.html": (os.path.join(HERE, "whep_private_page.html"), "text/html"),
                         "/players.js": (bundle_players(work), "text/javascript")})
    browser = None

    try:
        wait_for_port(seconds=10)
        check(host.wait_level(lambda l: l > -20, 10), "the host plays unmuted before anyone listens")

        def key_line():
            with host.lock:
                return next((m.group(1) for m in (URL_LINE.match(l) for l in host.lines) if m), None)
        key = wait_for(key_line, 10, 0.05)
        if not check(key is not None, "the host prints the key in the code's URL"):
            return summary()

        start = now_ms()
        browser = Browser("chromium", server.url("/page.html?server=http://127.0.0.1:3000&token=" + key))
        refused = server.next_report("without token", 60)
        refused_at = now_ms()
        if check(refused is not None, "the player without a token reports"):
            posts = [r for r in refused["requests"] if r["method"] == "POST"]
            check([p.get("status") for p in posts] == [401], "its offer gets 401: %s" % posts)
            check(posts and posts[0].get("authenticate") == "Bearer", "with WWW-Authenticate: Bearer: %s" % posts)
            check(refused["error"] is not None and refused["packetsReceived"] == 0, "and it does not play")

        played = server.next_report("with token", 60)
        levels = [l for (t, l) in host.levels_after(start) if t <= refused_at]
        if check(played is not None, "the player with the key as its token reports"):
            print("with token: %s, %d packets, error %s" % (played["state"], played["packetsReceived"], played["error"]))
            posts = [r for r in played["requests"] if r["method"] == "POST"]
            check([p.get("status") for p in posts][-1:] == [201], "its offer gets 201: %s" % posts)
            check(played["state"] == "connected" and played["packetsReceived"] > 100, "it plays")
        check(host.wait_level(lambda l: l < -90, 5), "the host is muted while it plays")
        server.send("stop")
        check(bool(levels) and min(levels) > -20, "the refused offer never muted the host")
    finally:
        if browser is not None:
            browser.close()
        host.stop()
        server.close()
        shutil.rmtree(work, ignore_errors=True)

    return summary()


if __name__ == "__main__":
    sys.exit(main())
