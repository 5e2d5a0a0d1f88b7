"""phone_offer.sdp for the Python drivers: the one phone offer every test sends
(the C++ tests read the same file through PhoneOffer.h). The file keeps plain
line ends; SDP wants CRLF, put back here."""

import os

HERE = os.path.dirname(os.path.abspath(__file__))


def _read():
    with open(os.path.join(HERE, "phone_offer.sdp")) as f:
        return "".join(line.rstrip("\n") + "\r\n" for line in f if line.strip())


_KEPT_IN_MINIMAL = ("v=", "o=", "s=", "t=", "a=group:", "m=", "c=", "a=ice-ufrag:", "a=ice-pwd:",
                    "a=fingerprint:", "a=setup:", "a=mid:", "a=rtpmap:111 ")


def _minimal(offer):
    lines = []
    for line in offer.split("\r\n")[:-1]:
        if line.startswith("m=audio "):
            lines.append("m=audio 9 UDP/TLS/RTP/SAVPF 111")
        elif line.startswith(_KEPT_IN_MINIMAL) or line in ("a=recvonly", "a=rtcp-mux"):
            lines.append(line)
    return "".join(line + "\r\n" for line in lines)


# A phone's offer as Chromium writes it: receive-only Opus under 111, with RED,
# G722, PCMU, PCMA, comfort noise and DTMF beside it.
PHONE_OFFER = _read()

# The least a phone can offer, cut from the same offer: one receive-only Opus
# track under 111, no other codec, no candidates. Its ICE credentials and
# fingerprint belong to nobody, so the plug-in answers it, builds its pipeline
# and waits for a peer that never comes.
MINIMAL_PHONE_OFFER = _minimal(PHONE_OFFER)
