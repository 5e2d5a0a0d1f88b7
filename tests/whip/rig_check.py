#!/usr/bin/python3
"""The SFU rig by itself, no plug-in: an aiortc publisher sends a tone on the
left and another on the right by WHIP (HTTPS, a test CA, a Bearer token) to the
front on Janus; an aiortc subscriber pulls the track through Janus's API and
hears each tone in its own channel. A wrong token is refused (401) and
publishes nothing; the DELETE ends the publisher in Janus.

Run it in the test's network namespace (scripts/offline-net)."""

import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import janus_rig  # noqa: E402
from peer_support import check, require_test_network, summary, wait_for  # noqa: E402

TOKEN = "rig-token-8f3a1c0e9b7d"
LEFT, RIGHT = 440, 1000


class Publisher:
    def __init__(self, url, token, ca):
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "..", "support", "whip_publisher.py"),
                                      url, token, ca, str(LEFT), str(RIGHT)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def line(self, key, timeout=20):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            line = self.proc.stdout.readline()
            if not line:
                return None
            msg = json.loads(line)
            if key in msg:
                return msg
        return None

    def close(self):
        self.proc.stdin.write('{"cmd": "close"}\n')
        self.proc.stdin.flush()
        done = self.line("deleted")
        self.proc.wait(10)
        return done


def separated(report):
    return janus_rig.tones_apart(report, janus_rig.AIORTC_FLOOR)


def browser_separated(report):
    return janus_rig.tones_apart(report, janus_rig.CHROMIUM_FLOOR)


def main():
    require_test_network()
    tmp = tempfile.mkdtemp(prefix="vorna-rig-")
    ca = janus_rig.TestCa(tmp)
    janus = janus_rig.Janus(tmp)
    front = janus_rig.WhipFront(janus, ca, TOKEN)
    try:
        wrong = Publisher(front.url, "not-the-token", ca.ca_cert)
        posted = wrong.line("posted")
        check(posted and posted["posted"] == 401, f"a wrong token is refused with 401: {posted}")
        time.sleep(1)
        check(janus_rig.publishers(janus.api) == [], "nothing is published with a wrong token")
        wrong.close()

        pub = Publisher(front.url, TOKEN, ca.ca_cert)
        posted = pub.line("posted")
        check(posted and posted["posted"] == 201 and posted["location"].startswith(front.path + "/"),
              f"the offer is answered 201 with a Location: {posted}")
        check(wait_for(lambda: janus_rig.publishers(janus.api), 15, 0.2), "Janus has the publisher")
        sub = janus_rig.Subscriber(janus, left=LEFT, right=RIGHT)
        report = sub.wait(separated, 20)
        print("subscriber:", json.dumps(report), flush=True)
        check(separated(report), "the subscriber hears the left tone on the left and the right tone on the right")
        check(any("stereo=1" in f for f in report.get("fmtp", [])), f"Janus offers the subscriber stereo: {report.get('fmtp')}")
        browser = janus_rig.BrowserSubscriber(janus, LEFT, RIGHT)
        try:
            report = browser.wait(lambda r: browser_separated(r), 30)
            print("chromium:", {k: v for k, v in report.items() if k != "answer"}, flush=True)
            check(browser_separated(report) and browser.error is None,
                  f"Chromium on Janus hears each tone in its own channel ({browser.error})")
        finally:
            browser.close()
        done = pub.close()
        check(done and done["deleted"] == 200, f"the DELETE is answered 200: {done}")
        check(wait_for(lambda: not janus_rig.publishers(janus.api), 10, 0.2), "the DELETE ends the publisher in Janus")
        sub.close()
    finally:
        front.close()
        janus.close()
    import peer_support
    if peer_support.failures:
        print(janus.log_tail(60), flush=True)
    return summary()


if __name__ == "__main__":
    sys.exit(main())
