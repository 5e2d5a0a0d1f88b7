#!/usr/bin/python3
"""The SFU carries the mix further, as docs/whip.md tells: the first Janus's
VideoRoom forwards its WHIP publisher's audio as RTP (rtp_forward) to a second
Janus, whose Streaming mountpoint offers it to listeners there; a listener on
the second Janus hears each tone in its own channel. The publisher is the
rig's aiortc one (tests/whip/rig_check.py), so that this checks the docs'
requests and configuration, with the plug-in left out.

Run it in the test's network namespace (scripts/offline-net)."""

import json
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import janus_rig  # noqa: E402
import peer_support  # noqa: E402
from peer_support import check, require_test_network, summary, wait_for  # noqa: E402
from rig_check import LEFT, RIGHT, TOKEN, Publisher, separated  # noqa: E402

# The second Janus's ports, apart from the first one's.
RELAY_PORTS = (23000, 23999)


def main():
    require_test_network()
    tmp = tempfile.mkdtemp(prefix="vorna-forward-")
    ca = janus_rig.TestCa(tmp)
    first = janus_rig.Janus(tmp)
    rtp_port = janus_rig.free_port()
    second = janus_rig.Janus(tmp, ports=RELAY_PORTS, forward_port=rtp_port, name="janus-relay")
    front = janus_rig.WhipFront(first, ca, TOKEN)
    pub = None
    try:
        pub = Publisher(front.url, TOKEN, ca.ca_cert)
        posted = pub.line("posted")
        check(posted and posted["posted"] == 201, f"published to the first Janus: {posted}")
        check(wait_for(lambda: janus_rig.publishers(first.api), 15, 0.2), "the first Janus has the publisher")
        reply = janus_rig.forward(first.api, "127.0.0.1", rtp_port)
        print("rtp_forward:", json.dumps(reply), flush=True)
        check(reply.get("videoroom") == "rtp_forward" and reply.get("forwarders"), "the VideoRoom forwards the audio")
        sub = janus_rig.Subscriber(second, left=LEFT, right=RIGHT, mountpoint=1)
        report = sub.wait(separated, 20)
        print("subscriber on the second Janus:", json.dumps(report), flush=True)
        check(separated(report), "a listener on the second Janus hears each tone in its own channel")
        check(any("stereo=1" in f for f in report.get("fmtp", [])), f"offered as stereo there: {report.get('fmtp')}")
        sub.close()
    finally:
        if pub:
            pub.close()
        front.close()
        if peer_support.failures:
            print(first.log_tail(30), second.log_tail(30), flush=True)
        first.close()
        second.close()
    return summary()


if __name__ == "__main__":
    sys.exit(main())
