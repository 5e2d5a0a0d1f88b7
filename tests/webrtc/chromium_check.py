#!/usr/bin/python3
"""Headless Chromium listens to the plug-in over WebRTC.

Loads the built VST3 in the headless host playing a tone, serves a page from
another origin that posts its offer to /webrtc/offer, and checks what the
browser receives, what the answer says, and that the host's output is muted
while the browser listens and comes back once it hangs up.

    scripts/offline-net tests/webrtc/chromium_check.py --host build/tools/vorna-host --plugin <VORNA.vst3>
"""
import argparse
import os
import re
import socket
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from peer_support import Browser, Host, PageServer, check, require_test_network, summary, wait_for_port  # noqa: E402

FMTP = "minptime=10;maxaveragebitrate=96000;stereo=1;sprop-stereo=1;useinbandfec=1"
REFUSAL = (b"HTTP/1.1 503 Service Unavailable\r\nAccess-Control-Allow-Origin: *\r\n"
           b"Content-Length: 0\r\nConnection: close\r\n\r\n")


def post_raw(body):
    s = socket.create_connection(("127.0.0.1", 3000), timeout=10)
    s.sendall(("POST /webrtc/offer HTTP/1.1\r\nHost: x\r\nContent-Type: application/sdp\r\n"
               "Content-Length: %d\r\n\r\n" % len(body)).encode() + body)
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    s.close()
    return data


def check_answer(report, ssrc):
    lines = report["answer"].split("\r\n")
    for line in ["a=rtpmap:111 opus/48000/2", "a=fmtp:111 " + FMTP, "a=ssrc:%d cname:ovm" % ssrc,
                 "a=ssrc:%d msid:ovm-stream ovm" % ssrc, "a=msid:ovm-stream ovm", "a=sendonly"]:
        check(line in lines, "answer has the line " + line)
    check(sum(l.startswith("a=ssrc:") for l in lines) == 2, "answer has exactly two ssrc lines")
    candidates = [l for l in lines if l.startswith("a=candidate:")]
    check(any(" typ host" in l for l in candidates), "answer carries a host candidate")
    addresses = sorted({l.split()[4] for l in candidates})
    check(addresses == ["10.77.0.1"], "the answer's candidates are on the test network only: %s" % addresses)
    offer_mid = re.search(r"a=mid:(\S+)", report["offer"]).group(1)
    check("a=mid:" + offer_mid in lines, "answer keeps the offer's mid " + offer_mid)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", required=True)
    ap.add_argument("--plugin", required=True)
    args = ap.parse_args()

    require_test_network()
    host = Host(args.host, args.plugin, ["--tone", "440", "--gain", "0.5"])
    server = PageServer({"/page.html": (os.path.join(HERE, "chromium_page.html"), "text/html")})
    browser = None

    try:
        wait_for_port(seconds=10)

        check(post_raw(b"") == REFUSAL, "an empty offer gets the bare 503")
        check(host.wait_level(lambda l: l > -20, 10), "the host plays the tone unmuted before anyone listens")

        browser = Browser("chromium", server.url("/page.html?server=http://127.0.0.1:3000"))

        first = server.next_report("first", 60)
        if first is not None:
            print("first answer after %.0f ms, %d packets, audio level %.3f" %
                  (first.get("answerMs", -1), first.get("packetsReceived", 0), first.get("audioLevel", 0)))
            check(first["status"] == 200, "the first offer is answered")
            if first["status"] == 200:
                check_answer(first, 42)
                check(first["state"] == "connected", "the browser connects")
                check(first["ssrc"] == 42, "the first listener receives SSRC 42")
                check(first["packetsReceived"] > 100, "the browser receives packets")
                check(first["audioLevel"] > 0, "the browser hears the tone")

        second = server.next_report("second", 30)
        if second is not None:
            print("second answer after %.0f ms" % second.get("answerMs", -1))
            check(second["status"] == 200 and second.get("ssrc") == 43, "the second listener receives SSRC 43")
            check(second.get("audioLevel", 0) > 0, "the second listener hears the tone")

        check(host.wait_level(lambda l: l < -90, 5), "the host's output is muted while the browser listens")

        server.send("close")
        still = server.next_report("still", 10)
        if still is not None:
            # 100 packets/s in real time; a busy machine may lag behind a little.
            check(still["packetsPerSecond"] >= 25, "audio keeps flowing (%d packets/s)" % still["packetsPerSecond"])
        server.next_report("closed", 10)
        t0 = time.monotonic()
        unmuted = host.wait_level(lambda l: l > -20, 15)
        check(unmuted, "the host's output comes back once the browser hangs up")
        print("unmuted %.1f s after the browser hung up" % (time.monotonic() - t0))

        # A listener that vanishes without hanging up: the browser is killed.
        server.send("again")
        third = server.next_report("third", 30)
        if third is not None:
            check(third.get("ssrc") == 44 and third.get("audioLevel", 0) > 0, "a third listener hears SSRC 44")
        check(host.wait_level(lambda l: l < -90, 5), "the host mutes again")
        browser.close()
        browser = None
        t0 = time.monotonic()
        check(host.wait_level(lambda l: l > -20, 16), "the host's output comes back within 15 s of the browser vanishing")
        print("unmuted %.1f s after the browser vanished" % (time.monotonic() - t0))

        check(post_raw(b"v=0\r\nthis is not an offer\r\n") == REFUSAL, "a malformed offer gets the bare 503")
    finally:
        if browser is not None:
            browser.close()
        host.stop()
        server.close()

    return summary()


if __name__ == "__main__":
    sys.exit(main())
