"""Packet loss inside the test's own network, made by nftables (this kernel has
no netem), for the listen tests and benchmarks.

Every UDP packet is checked as it arrives at its receiving socket, in both
directions (RTP and RTCP, STUN and DTLS alike), so a sender never sees an
error, as on Wi-Fi. Two kinds:

- random: each packet is dropped with probability N per mille
  (`numgen random mod 1000 < N`);
- bursts: a packet picked at random (probability P per mille) is dropped and
  opens a window of about 25 ms on its destination port in which every further
  packet is dropped too (a dynamic set whose elements time out). With the
  plug-in's 10 ms packets a burst is 2 or 3 packets long; P is chosen so that
  the mean rate matches the random case.

Named counters give what was really dropped, so every figure comes with the
loss it was measured at."""

import re
import subprocess

TABLE = "vorna_loss"

# A burst is its opening packet plus those that follow within the window:
# with packets every 10.67 ms (a 512-frame block at 48 kHz) and the kernel's
# 4 ms timer, 2 or 3 in all, 2.5 on average.
BURST_WINDOW = "25ms"
MEAN_BURST = 2.5


def _nft(script, prefix=()):
    subprocess.run(list(prefix) + ["nft", "-f", "-"], input=script, text=True, check=True)


class Loss:
    """One loss setting, installed until clear(); prefix runs nft in another
    namespace (nsenter ...)."""

    def __init__(self, kind, per_mille, prefix=()):
        self.kind, self.per_mille, self.prefix = kind, per_mille, list(prefix)
        self.clear()
        if kind == "none" or per_mille <= 0:
            return
        if kind == "random":
            drop = "meta l4proto udp numgen random mod 1000 < %d counter name dropped drop" % per_mille
            extra_set = ""
        elif kind == "bursts":
            # The opening packets alone run at per_mille / MEAN_BURST.
            start = max(1, round(per_mille / MEAN_BURST))
            extra_set = ("  set burst { type inet_service; flags dynamic,timeout; timeout %s; }\n" % BURST_WINDOW)
            drop = ("meta l4proto udp udp dport @burst counter name followed drop\n"
                    "    meta l4proto udp numgen random mod 1000 < %d add @burst { udp dport } counter name dropped drop"
                    % start)
        else:
            raise ValueError(kind)
        _nft("table inet %s {\n%s"
             "  counter seen {}\n  counter dropped {}\n  counter followed {}\n"
             "  chain in {\n    type filter hook input priority 0; policy accept;\n"
             "    meta l4proto udp counter name seen\n    %s\n  }\n}\n" % (TABLE, extra_set, drop), self.prefix)

    def counts(self):
        """{"seen", "dropped", "bursts"}: UDP packets that arrived at the
        filter, those dropped, and the bursts (or single drops) they came in."""
        out = subprocess.run(self.prefix + ["nft", "list", "counters", "table", "inet", TABLE], capture_output=True, text=True)
        found = dict(re.findall(r"counter (\w+) \{\s*packets (\d+)", out.stdout))
        seen, opened, followed = (int(found.get(k, 0)) for k in ("seen", "dropped", "followed"))
        return {"seen": seen, "dropped": opened + followed, "bursts": opened}

    def clear(self):
        subprocess.run(self.prefix + ["nft", "delete", "table", "inet", TABLE], stderr=subprocess.DEVNULL)
